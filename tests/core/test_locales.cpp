// Texts mean the same in every locale: the locale-free number helpers against the C library in the
// C locale (white box), and a table of the library's text writers and readers run in the C locale
// and in a comma-decimal host locale: the same bytes, the same values read back across locales, and
// the host's locale (and the calling thread's) as it was after every call.
#include <libsvm/svm.h>
#include <locale.h>
#include <regex.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "comma_locale.hpp"
#include "core/detail/ctext.hpp"
#include "core/detail/owned.hpp"
#include "core/file_helpers.hpp"
#include "vek.h"
#include "vek_test.hpp"

namespace locales {

namespace {

using vek::detail::Owned;
using vek::test::exists;
using vek::test::fatalOf;
using vek::test::HostLocale;
using vek::test::readFile;
using vek::test::ScratchDir;
using vek::test::writeFile;

// The process's locale as setlocale names it, and whether the calling thread follows it.
struct LocaleState {
    // Copied into a string because the text setlocale returns may be overwritten by a later
    // setlocale call, and states taken before and after a call are compared.
    std::string global;
    // False while the thread has a locale of its own from uselocale. Formatting and parsing then
    // follow that locale, and the global name alone would not show it.
    bool threadFollows;
    bool operator==(const LocaleState &o) const { return global == o.global && threadFollows == o.threadFollows; }
};

// Both calls pass null, which asks for the current setting without changing it, so taking a state
// never disturbs what is being tested.
LocaleState localeNow() {
    return {setlocale(LC_ALL, nullptr), uselocale(static_cast<locale_t>(nullptr)) == LC_GLOBAL_LOCALE};
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LocaleState. It makes a failed comparison print the locale's name.
void PrintTo(const LocaleState &s, std::ostream *os) { *os << s.global << (s.threadFollows ? "" : " (thread locale)"); }

// ---- The helpers ----

// The C library's own answer in the C locale, the reference each helper must give in any locale.
struct Reference {
    // What a formatting call wrote. For a stream scan it is instead the part of the line the scan
    // left unread.
    std::string text;
    // The numbers parsed or scanned, widened to double so that one comparison serves float, double
    // and int.
    std::vector<double> values;
    // Offset of the first character a parser did not take, 0 when it took nothing.
    long end = 0;
    // The count is the return value of a print or scan call; the error is errno after a parse.
    // Fields that a kind of call does not use keep their defaults and so compare equal.
    int count = 0, error = 0;
};

// The two calls are stored rather than their results, because the test runs them at different
// times: the library's once in the C locale, the helper's under three locale settings.
struct HelperCase {
    // Also becomes part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char *name;
    std::function<Reference()> library; // the C library's call
    std::function<Reference()> helper;  // the helper's
};

void PrintTo(const HelperCase &c, std::ostream *os) { *os << c.name; }

// The count is the length the whole text would have had, as snprintf reports it, and not the
// length stored. For the 300-character case it is 300 while the text holds 255 characters and the
// terminator fills the 256th byte.
template <typename... Args>
Reference formatted(int (*f)(char *, std::size_t, const char *, ...), const char *format, Args... args) {
    Reference r;
    char buf[256];
    r.count = f(buf, sizeof buf, format, args...);
    r.text = buf;
    return r;
}

// Has the signature of the helper, so that both fit the function pointer that formatted takes and
// run through the same code.
int libraryFormat(char *buf, std::size_t size, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buf, size, format, ap);
    va_end(ap);
    return n;
}

// Runs a function of the strtod family and records its value, its stopping point and its errno.
// For "+0x1.8p3x" that is 12.0 with end 8, just before the last x.
template <typename Parse>
Reference parsed(Parse parse, const char *text) {
    Reference r;
    char *end = nullptr;
    // The strtod family sets errno on a range error but does not clear it on success, so a value
    // left by an earlier call would be taken for this one's.
    errno = 0;
    // Widening a float to double is exact, so a wrong last bit from a float parser still shows in
    // the comparison.
    const double v = static_cast<double>(parse(text, &end));
    r.error = errno;
    r.values = {v};
    r.end = end - text;
    return r;
}

// A text printed to a stream, as the stream holds it.
template <typename Print>
Reference printed(Print print) {
    Reference r;
    char *buf = nullptr;
    std::size_t size = 0;
    // The stream owns a growing buffer and reports its address and size through these two
    // variables, which are dependable only after a flush or a close.
    FILE *fp = open_memstream(&buf, &size);
    r.count = print(fp);
    // Closing comes before the text is read, since it brings buf and size up to date. The buffer
    // outlives the stream and is freed separately below.
    std::fclose(fp);
    r.text.assign(buf, size);
    std::free(buf);
    return r;
}

// Three numbers scanned with "%f %lf %d" from text, or from a stream holding it.
Reference scannedText(int (*scan)(const char *, const char *, ...), const char *text) {
    Reference r;
    // The -1 marks a target the scan never reached. For "1,25 2 3" the first conversion takes 1,
    // the second fails at the comma, and the result is count 1 with the values 1, -1, -1.
    float f = -1;
    double d = -1;
    int i = -1;
    r.count = scan(text, "%f %lf %d", &f, &d, &i);
    r.values = {f, d, static_cast<double>(i)};
    return r;
}

Reference scannedStream(int (*scan)(FILE *, const char *, ...), const char *text) {
    // Mode "r" means the stream does not write to the text, which is what makes the const_cast of
    // a string literal acceptable.
    FILE *fp = fmemopen(const_cast<char *>(text), std::strlen(text), "r");
    Reference r;
    float f = -1;
    double d = -1;
    int i = -1;
    r.count = scan(fp, "%f %lf %d", &f, &d, &i);
    r.values = {f, d, static_cast<double>(i)};
    char rest[64] = "";
    // What is left shows where the scan stopped, which the values alone cannot. " 0x1p-2\n3.5 4
    // rest" gives 0.25, 3.5 and 4 and leaves " rest". An empty string stands for the end of the
    // stream.
    r.text = std::fgets(rest, sizeof rest, fp) != nullptr ? rest : "";
    std::fclose(fp);
    return r;
}

// A case whose two calls format the same arguments, with the C library and with the helper.
template <typename... Args>
HelperCase formatting(const char *name, const char *format, Args... args) {
    // The lambdas copy the arguments, but a pointer argument is copied as a pointer only: the
    // characters it points to must live as long as the case does.
    return {name, [=] { return formatted(libraryFormat, format, args...); },
            [=] { return formatted(vek::detail::formatC, format, args...); }};
}

// A case whose two calls parse the same text, with the C library's function and with the helper.
template <typename Library, typename Helper>
HelperCase parsing(const char *name, Library library, Helper helper, const char *text) {
    // The text is held by pointer here too, so it should be a string literal or other static
    // storage.
    return {name, [=] { return parsed(library, text); }, [=] { return parsed(helper, text); }};
}

// The rows cover rounding, special values, range errors and stopping points. "3.4028236e38" is
// just past the point where a float rounds to infinity, though it is an ordinary double, so a
// float parser that ignored the float range would differ in value or errno.
const std::vector<HelperCase> &helperCases() {
    using vek::detail::parseDouble;
    using vek::detail::parseFloat;
    using vek::detail::printC;
    using vek::detail::scanC;
    using vek::detail::scanTextC;
    // Static because the "cut_short" case keeps its c_str() and uses it long after this function
    // has returned. At 300 characters it is longer than the 256-byte buffer of formatted.
    static const std::string kLong(300, 'x');
    // Built on the first call and kept until the process ends, so the returned reference stays
    // valid for every later caller.
    static const auto *cases = new std::vector<HelperCase>{
        formatting("fixed", "%f|%.2f|%10.3lf|%-9.1f|", 1.5, -0.125, 837.7142944, 2.25),
        formatting("exponent_general_and_hexadecimal", "%e %.17g %g %a %A %G", 1e-300, 0.1, 1e20, 1.5, -0.75, 2.5e-7),
        formatting("flags_and_long_double", "%+#08.1f %'.2f %Lf % .3e", 2.0, 1234567.5, 3.25L, 9.5),
        formatting("infinities_and_nan", "%f %e %g", HUGE_VAL, -HUGE_VAL, std::nan("")),
        formatting("cut_short", "%s", kLong.c_str()),
        {"stream", [] { return printed([](FILE *fp) { return std::fprintf(fp, "%d %f %.3e\n", 7, 2.5, 0.5); }); },
         [] { return printed([](FILE *fp) { return printC(fp, "%d %f %.3e\n", 7, 2.5, 0.5); }); }},
        parsing("parse_plain", strtod, parseDouble, "  -837.714294,5"),
        parsing("parse_comma_stops", strtod, parseDouble, "1,5"),
        parsing("parse_hexadecimal", strtod, parseDouble, "+0x1.8p3x"),
        parsing("parse_infinity_and_nan", strtod, parseDouble, "-INFINITY"),
        parsing("parse_nan_payload", strtod, parseDouble, "nan(12)z"),
        parsing("parse_out_of_range", strtod, parseDouble, "1e400"),
        parsing("parse_subnormal", strtod, parseDouble, "4.9e-324"),
        parsing("parse_nothing", strtod, parseDouble, " \t.e1"),
        parsing("parse_float", strtof, parseFloat, "3.4028236e38 "),
        parsing("parse_float_rounding", strtof, parseFloat, "0.1"),
        {"scan_text", [] { return scannedText(std::sscanf, "1.25 -2.5e1 7"); },
         [] { return scannedText(scanTextC, "1.25 -2.5e1 7"); }},
        {"scan_text_stops_at_a_comma", [] { return scannedText(std::sscanf, "1,25 2 3"); },
         [] { return scannedText(scanTextC, "1,25 2 3"); }},
        {"scan_stream", [] { return scannedStream(std::fscanf, " 0x1p-2\n3.5 4 rest"); },
         [] { return scannedStream(scanC, " 0x1p-2\n3.5 4 rest"); }},
    };
    return *cases;
}

// Compares bit patterns and not values: a NaN equals a NaN with the same payload, which == would
// deny, and -0.0 differs from 0.0, which == would miss.
bool sameValues(const std::vector<double> &a, const std::vector<double> &b) {
    // Checked first, so that the loop can index b with the positions of a.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); i++) {
        if (std::memcmp(&a[i], &b[i], sizeof a[i]) != 0) return false;
    }
    return true;
}

class Helpers : public testing::TestWithParam<HelperCase> {};

// The helpers give the C locale's answer whether the process's locale or only the calling thread's
// is comma-decimal, and leave both as they were.
TEST_P(Helpers, GiveTheCLocalesAnswerInAnyLocale) {
    const HelperCase &c = GetParam();
    const LocaleState start = localeNow();
    // The reference is taken from the C library's own locale-dependent functions, so it is the
    // right answer only while the process is in the C locale. Anything else ends the test here.
    ASSERT_EQ(start.global, "C");
    // Taken before any locale is switched; inside the block below the same calls would give the
    // comma-decimal answer.
    const Reference want = c.library();
    Reference inC = c.helper();
    Reference inHost, inThread;
    // Set inside the block and used after it. If an assertion in the block fails the function
    // returns, so it is not read unset.
    locale_t own;
    {
        // The scope limits the process-wide switch: the second half needs the global locale back
        // in C so that only the thread's own locale has a decimal comma.
        HostLocale de;
        ASSERT_TRUE(de);
        const LocaleState host = localeNow();
        inHost = c.helper();
        EXPECT_EQ(localeNow(), host);
        // Copies the global locale while it is still the comma-decimal one, which gives a locale
        // object that remains usable after the block has ended.
        own = duplocale(LC_GLOBAL_LOCALE);
        ASSERT_NE(own, static_cast<locale_t>(nullptr));
    }
    // The comma-decimal locale for this thread alone, the process's back in C.
    const locale_t before = uselocale(own);
    inThread = c.helper();
    // A helper that installed a locale for its work must put back the thread's own one. Restoring
    // LC_GLOBAL_LOCALE instead would pass in the earlier block and fail here.
    EXPECT_EQ(uselocale(static_cast<locale_t>(nullptr)), own);
    // The thread has to leave the locale before it is freed, because freeing a locale still in use
    // is undefined.
    uselocale(before);
    freelocale(own);
    EXPECT_EQ(localeNow(), start);
    // All fields are compared for each run, including those the kind of call leaves at their
    // defaults.
    for (const Reference *got : {&inC, &inHost, &inThread}) {
        EXPECT_EQ(got->text, want.text);
        EXPECT_TRUE(sameValues(got->values, want.values));
        EXPECT_EQ(got->end, want.end);
        EXPECT_EQ(got->count, want.count);
        EXPECT_EQ(got->error, want.error);
    }
}

// The generator turns each case's name into the test's name, so a failure names the row directly
// and a single row can be run with a filter.
INSTANTIATE_TEST_SUITE_P(CLocale, Helpers, testing::ValuesIn(helperCases()),
                         [](const testing::TestParamInfo<HelperCase> &info) { return std::string(info.param.name); });

// The library's own messages too.
TEST(LibraryMessages, AreFormattedInTheCLocale) {
    HostLocale de;
    ASSERT_TRUE(de);
    // Both numbers would show a switch: the comma-decimal form would be "1,500000" and "2,5e+01".
    // The function name is passed after the format and before its arguments, yet is printed first.
    EXPECT_EQ(vek::test::stdoutOf([] { vekWarning("Value %f, %.1e", "vekFoo", 1.5, 25.0); }),
              "\nWarning in vekFoo: \nValue 1.500000, 2.5e+01\n");
    // The fatal message comes back as a string and the test goes on, so it can be compared like
    // any other text. The function name comes second in the call and first in the text.
    EXPECT_EQ(fatalOf([] { vekError("Scale %g", "vekBar", 0.25); }), "vekBar: Scale 0.25");
    EXPECT_EQ(vek::test::take(vekCopyString("%.2f", 3.0)), "3.00");
    EXPECT_EQ(vek::test::take(vekFormattedTime(0.5f)), "0.500000 ms");
}

// ---- Names, extensions and keys ----

// The host locales the library must not follow, with C itself.
const char *const kHostLocales[] = {"C", vek::test::kCommaLocale, vek::test::kDotlessILocale};

// Runs f with the process in the locale `name` ("C": as it is), the locale as it was afterwards.
template <typename F>
void inLocale(const char *name, F f) {
    // The process is already in C here, so f runs directly and the locale check below applies to
    // the other names only.
    if (std::strcmp(name, "C") == 0) return f();
    HostLocale host(name);
    // The assertion returns from this function alone. If the locale cannot be set, f is not run
    // and a failure is recorded, but the caller goes on to its next locale.
    ASSERT_TRUE(host);
    // Taken after the switch, so f is checked for leaving the host's locale in place and not for
    // restoring C.
    const LocaleState before = localeNow();
    f();
    EXPECT_EQ(localeNow(), before) << name;
}

// Image names are lowered and matched as the C locale lowers and matches them, in every locale:
// the reference is the platform's matcher on the expression the names stand for, run in the C
// locale on the name its tolower lowers. Under tr_TR tolower leaves 'I' alone ("SCAN.NII" would not
// be a NIfTI name), and in a UTF-8 locale the matcher refuses a name holding a byte that is not
// UTF-8 (Latin-1 "café.png"). File names of the data-set convention alike.
TEST(Names, ImageNamesAndConventionsAreReadAsInTheCLocale) {
    // The expressions are compiled and matched, and the names lowered, with functions that follow
    // the current locale; as references they hold only in C.
    ASSERT_EQ(localeNow().global, "C");
    regex_t image, convention;
    // The leading ".+" demands at least one character before the dot, so ".png" and ".nii.gz" are
    // not image names. REG_NEWLINE is not given, so a newline counts as an ordinary character and
    // "a\n.pgm" matches.
    ASSERT_EQ(regcomp(&image, "^.+\\.(jpg|jpeg|pgm|ppm|scn|png|scn\\.gz|zscn|hdr|nii|nii\\.gz)$",
                      REG_EXTENDED | REG_NOSUB),
              0);
    // Something must follow the second number, and it may be a digit: "12_34" matches as 12, 3 and
    // 4, while "12_3" has nothing left for the last part and does not.
    ASSERT_EQ(regcomp(&convention, "^[0-9]+_[0-9]+.+$", REG_EXTENDED | REG_NOSUB), 0);
    // Besides plain names in mixed case, the list has near misses: a trailing blank, an extension
    // without a dot, a second extension after a valid one, and bytes that do not form valid UTF-8.
    const std::vector<std::string> names = {
        "SCAN.NII", "scan.NII.GZ", "I.HDR", "x.JPEG", "photo.Jpg", "caf\xe9.png", "\xc4\xb0MG.PNG", "a\n.pgm", ".png",
        ".nii.gz", "x.nii.gz.bak", "V.SCN.GZ", "v.ZSCN", "t.PPM", "p.png ", "nii", "0001_00002_caf\xe9.png",
        "12_3", "12_34", "1__2.png", "_1_2.jpg", "7_8\xff",
    };
    ScratchDir dir;
    // The files are empty because only their names matter; they are created so that the path
    // functions are asked about files that exist.
    for (const std::string &name : names) writeFile(dir / name, "");
    // Follows the current locale through tolower, so it must be called outside inLocale. The cast
    // to unsigned char is needed because a byte such as 0xe9 may be negative as a char, which
    // tolower does not accept.
    const auto lowerInC = [](std::string text) {
        for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    for (const std::string &name : names) {
        const std::string lowered = lowerInC(name);
        const std::string path = dir / name;
        const std::string loweredPath = lowerInC(path);
        const bool isImage = regexec(&image, lowered.c_str(), 0, nullptr, 0) == 0;
        // A separate reference from the one for the bare name, because the folder counts as the
        // part before the dot. ".png" alone is no image name, but the same name behind a folder
        // path matches.
        const bool isImageFile = regexec(&image, loweredPath.c_str(), 0, nullptr, 0) == 0;
        const bool follows = regexec(&convention, name.c_str(), 0, nullptr, 0) == 0;
        // The three references above are fixed before this loop, so each locale is held to the
        // same C answers.
        for (const char *locale : kHostLocales) {
            inLocale(locale, [&] {
                EXPECT_EQ(vekIsImagePathnameValid(name.c_str()), isImage) << name << " in " << locale;
                EXPECT_EQ(vekIsImageFile(path.c_str()), isImageFile) << name << " in " << locale;
                // The path is passed as an argument to "%s" and not as the format, so a percent
                // sign in it would not be read as a conversion.
                Owned<vekFile, vekDestroyFile> file(vekCreateFile("%s", path.c_str()));
                // A non-null suffix is the sign that the name was recognised as following the
                // convention; the label is looked at only in that case.
                EXPECT_EQ(file->suffix != nullptr, follows) << name << " in " << locale;
                if (follows) {
                    // atoi reads the digits up to the first underscore, so
                    // "0001_00002_caf\xe9.png" has the label 1 and "12_34" the label 12.
                    EXPECT_EQ(file->label, std::atoi(name.c_str())) << name << " in " << locale;
                }
            });
        }
    }
    // Fixed expectations beside the computed ones: a mistake in the reference expression or in
    // lowerInC could not hide these two.
    EXPECT_TRUE(vekIsImagePathnameValid("SCAN.NII"));
    EXPECT_TRUE(vekIsImagePathnameValid("scan.NII.GZ"));
    regfree(&image);
    regfree(&convention);
}

// Extensions that the writers read whatever their case: a nested archive's (".ZIP", stored as it
// is, not deflated again) and the superpixel borders' (".ZIP" for a volume, no warning), in a
// locale whose tolower leaves 'I' alone as in C.
TEST(Names, ExtensionsOfWritersAreFoldedAsInTheCLocale) {
    // One repeated letter compresses very well, so a member that is stored as it is shows a choice
    // made by its name and not by a lack of gain.
    const std::string packed(4000, 'z');
    // Two slices make this a volume and not a flat image, the case in which an archive is the
    // expected output.
    Owned<vekImage, vekDestroyImage> volume(vekCreateImage(6, 5, 2)), labels(vekCreateImage(6, 5, 2));
    for (int p = 0; p < volume->n; p++) volume->val[p] = p % 7, labels->val[p] = p % 3;
    for (const char *locale : kHostLocales) {
        inLocale(locale, [&] {
            vek::detail::ZipWriter zip;
            for (const char *name : {"inner.ZIP", "inner.zip", "old.Z", "notes.TXT"}) zip.add(name, packed);
            const std::string bytes = zip.finish("test");
            for (const char *name : {"inner.ZIP", "inner.zip", "old.Z"}) {
                // Method 0 in a ZIP header means stored and 8 means deflated. The text file below,
                // with the same content, must still be deflated.
                EXPECT_EQ(vek::test::zipLocalMember(bytes, name).method, 0u) << name << " in " << locale;
            }
            EXPECT_EQ(vek::test::zipLocalMember(bytes, "notes.TXT").method, 8u) << locale;
            ScratchDir dir;
            // Warnings go to standard output, so an empty capture means the upper-case extension
            // was accepted without one.
            const std::string out = vek::test::stdoutOf(
                [&] { vekWriteSuperpixelBorders(volume.get(), labels.get(), (dir / "BORDERS.ZIP").c_str()); });
            EXPECT_EQ(out, "") << locale;
            EXPECT_TRUE(exists(dir / "BORDERS.ZIP")) << locale;
        });
    }
}

// ---- libsvm's training log ----

// The numbers libsvm prints while it trains ("nu = 0.038702"), one per model: in the C locale's
// form whatever the host's locale, for one model on the calling thread and for one-versus-all
// models trained on the library's workers, which follow the process's locale.
TEST(LibsvmLog, PrintsNumbersAsTheCLocaleDoes) {
    // The first log is the reference for the other locales, so it has to be produced in C.
    ASSERT_EQ(localeNow().global, "C");
    Owned<vekDataSet, vekDestroyDataSet> Z(vekCreateDataSet(420, 20));
    for (int i = 0; i < Z->nsamples; i++) {
        // The labels 1, 2 and 3 in turn, 140 samples each.
        Z->sample[i].truelabel = 1 + i % 3;
        for (int j = 0; j < Z->nfeats; j++) {
            // The comparison gives 1 or 0 as a float. Sample 0 gets 0/8 + 1 = 1 for feature 0,
            // while sample 1, of another class, gets 7/8 + 0 = 0.875.
            const float near = static_cast<float>(i % 3 == j % 3); // each class nearer its own features
            Z->sample[i].feat[j] = static_cast<float>((i * 7 + j * 13) % 17) / 8.0f + near;
        }
    }
    // Called after the loop, because the classes can be counted only once the labels are set.
    vekCountNumberOfClassesDataSet(Z.get());
    vekSetStatus(Z.get(), VEK_TRAIN);
    // The numbers of the log by name ("nu", "obj", "rho"), each up to a comma, a blank or a line end
    // (a decimal comma cuts it short), in the order printed for one model and sorted for several
    // (their threads print in any order).
    const auto numbersOf = [](const std::string &log, bool sorted) {
        std::vector<std::string> found;
        for (const char *name : {"nu = ", "obj = ", "rho = "}) {
            // Collects all the values of one name before going on to the next, so for one model
            // the list is grouped by name and not in the order of the lines.
            for (std::size_t at = log.find(name); at != std::string::npos; at = log.find(name, at + 1)) {
                const std::size_t from = at + std::strlen(name);
                // From "nu = 0.038702" the whole text is kept, but "nu = 0,038702" gives "nu = 0",
                // which then differs from the reference. When no end mark follows, the length is
                // larger than the rest and substr takes what there is.
                found.push_back(name + log.substr(from, log.find_first_of(", \n", from) - from));
            }
        }
        if (sorted) std::sort(found.begin(), found.end());
        return found;
    };
    for (const int multiClass : {0, 1}) {
        // Creates a new classifier for each run, so that no run starts from what an earlier one
        // learned.
        const auto trainedLog = [&] {
            Owned<vekSVM, vekDestroySVMClassifier> svm(vekCreateSVM(1, multiClass, 1.0, 0.05));
            return vek::test::stdoutOf([&] { vekSVMTrain(svm.get(), Z.get()); });
        };
        const std::string inC = trainedLog();
        const std::vector<std::string> numbers = numbersOf(inC, multiClass == 1);
        // Three classes give three pairs for one-against-one and three models for one-against-all,
        // each printing nu, obj and rho: 3 x 3 = 9. Without this check an empty list would equal
        // another empty list.
        ASSERT_EQ(numbers.size(), 9u) << inC; // three two-class models either way
        for (const std::string &n : numbers) {
            // Checks the reference itself: a decimal point must be there for its loss in another
            // locale to be noticed.
            EXPECT_NE(n.find('.'), std::string::npos) << n;
            EXPECT_EQ(n.find(','), std::string::npos) << n;
        }
        for (const char *locale : kHostLocales) {
            inLocale(locale, [&] {
                const std::string log = trainedLog();
                EXPECT_EQ(numbersOf(log, multiClass == 1), numbers) << locale << ":\n" << log;
                // Only the log of a single model has a fixed order of lines. With several workers
                // the lines may interleave differently on each run, so there only the sorted
                // numbers are compared.
                if (multiClass == 0) {
                    EXPECT_EQ(log, inC) << locale;
                }
            });
        }
    }
}

// ---- The library's writers and readers ----

// The records the writers take: small, every number with a fraction (a comma-decimal locale shows
// only there), and consistent enough for the readers to take back.
struct Records {
    // Members are destroyed in reverse order of declaration, so the graph, the classifier and the
    // regression go before Z, from which they were built. Keep Z declared ahead of them.
    Owned<vekImage, vekDestroyImage> volume;
    Owned<vekMImage, vekDestroyMImage> mimg;
    Owned<vekDataSet, vekDestroyDataSet> Z;
    Owned<vekMatrix, vekDestroyMatrix> M;
    Owned<vekKernel, vekDestroyKernel> K;
    Owned<vekHist, vekDestroyHist> hist;
    Owned<vekKnnGraph, vekDestroyKnnGraph> knn;
    Owned<vekSVM, vekDestroySVMClassifier> svm;
    Owned<vekLogReg, vekDestroyLogReg> logreg;
    Owned<vekTensor, vekDestroyTensor> tensor;
    Owned<vekConvNetwork, vekDestroyConvNetwork> net;
    Owned<vekMSConvNetwork, vekDestroyMSConvNetwork> msnet;
    Owned<vekFloatArray, vekDestroyFloatArray> floats;
    Owned<vekDblArray, vekDestroyDblArray> doubles;
    Owned<vekITSELFParameters, vekDestroyITSELFParameters> itself;
    // Eight values: the bias case writes all of them, and the statistics case takes the first four
    // as means and the last four as deviations.
    std::vector<float> values;

    // Steps that depend on each other are in order: Z is filled, counted and given its status
    // before the graph, the classifier and the regression are made from it.
    Records() {
        volume.reset(vekCreateImage(4, 3, 2));
        // The voxels are whole numbers, for instance 8 * 7 % 50 = 6 for p = 8, so the spacing set
        // next supplies the fractions of this record.
        for (int p = 0; p < volume->n; p++) volume->val[p] = p * 7 % 50;
        volume->dx = 0.5f, volume->dy = 1.25f, volume->dz = 2.75f;
        mimg.reset(vekCreateMImage(4, 3, 1, 2));
        for (unsigned long p = 0; p < mimg->n; p++) {
            for (unsigned long b = 0; b < mimg->m; b++) mimg->val[p][b] = static_cast<float>(p * 3 + b) / 8.0f;
        }
        mimg->dx = 0.75f, mimg->dy = 1.5f, mimg->dz = 1.0f;
        Z.reset(vekCreateDataSet(12, 3));
        for (int i = 0; i < Z->nsamples; i++) {
            Z->sample[i].truelabel = 1 + i % 2;
            for (int j = 0; j < Z->nfeats; j++) {
                // The first class has features from 0 to 2.5 and the second from 3.5 to 6, so the
                // two are well apart and a classifier can be trained on only 12 samples.
                Z->sample[i].feat[j] = static_cast<float>((i * 5 + j * 3) % 11) / 4.0f + 3.5f * static_cast<float>(i % 2);
            }
        }
        vekCountNumberOfClassesDataSet(Z.get());
        vekSetStatus(Z.get(), VEK_TRAIN);
        M.reset(vekCreateMatrix(4, 4));
        for (long k = 0; k < M->n; k++) M->val[k] = 837.714294f + static_cast<float>(k) * 1.03125f;
        Owned<vekAdjRel, vekDestroyAdjRel> A(vekCircular(1.5f));
        K.reset(vekCreateKernel(A.get()));
        for (int i = 0; i < A->n; i++) K->weight[i] = static_cast<float>(i) / 8.0f - 0.3f;
        hist.reset(vekCreateHist(6));
        for (long b = 0; b < hist->nbins; b++) hist->val[b] = 86.4f + static_cast<float>(b) / 4.0f;
        knn.reset(vekCreateKnnGraph(Z.get(), 3));
        svm.reset(vekCreateRBFSVC(1.5, 0.375));
        vekSVMTrain(svm.get(), Z.get());
        logreg.reset(vekLogRegTrain(Z.get()));
        logreg->reserved = 0.625f;
        tensor.reset(vekCreateTensor(2, 3, 2));
        // Thirds have no exact binary form, so the text depends on how the writer rounds, and that
        // too must be the same in each locale.
        for (long i = 0; i < tensor->n; i++) tensor->val[i] = static_cast<float>(i) / 3.0f;
        Owned<vekAdjRel, vekDestroyAdjRel> box(vekRectangular(3, 3));
        net.reset(networkOf(box.get()));
        msnet.reset(vekCreateMSConvNetwork(1));
        // networkOf builds a new network on each call, so net and msnet do not share one.
        msnet->convnet[0] = networkOf(box.get());
        msnet->reduction_factor[0] = 0.5f;
        floats.reset(vekCreateFloatArray(4));
        doubles.reset(vekCreateDblArray(4));
        for (long i = 0; i < 4; i++) {
            floats->val[i] = static_cast<float>(i) + 0.25f;
            doubles->val[i] = static_cast<double>(i) / 3.0;
        }
        itself.reset(vekInitializeITSELFParametersByDefault());
        for (int i = 0; i < 8; i++) values.push_back(static_cast<float>(i) * 1.375f - 2.0f);
    }

  private:
    // A one-layer network over a 3 x 3 box, its bank and thresholds with fractions.
    static vekConvNetwork *networkOf(const vekAdjRel *box) {
        // The sizes have to agree with each other: two input bands and two kernels here, the same
        // numbers for the bank below, and one weight per element of the box for each kernel and
        // band.
        vekConvNetwork *n = vekCreateConvNetwork(1);
        n->input_xsize = 8, n->input_ysize = 6, n->input_zsize = 1, n->input_nbands = 2;
        n->k_bank_adj_param[0] = 3, n->nkernels[0] = 2, n->stride[0] = 1, n->alpha[0] = 1.5f;
        n->activ_thres[0] = 0.125f;
        n->with_weights = 1;
        n->k_bank[0] = vekCreateMMKernel(box, 2, 2);
        for (int k = 0; k < 2; k++) {
            // Gives the biases -0.25 and 0.25, so that a sign is written as well as a fraction.
            n->k_bank[0]->bias[k] = 0.5f * static_cast<float>(k) - 0.25f;
            for (int b = 0; b < 2; b++) {
                for (int i = 0; i < box->n; i++) n->k_bank[0]->weight[k][b].val[i] = static_cast<float>(i + b) / 16.0f;
            }
        }
        return n;
    }
};

using Values = std::vector<double>;

// A kind of text file: how the library writes it into a folder, and how it reads it back as the
// numbers it holds (no reader: the bytes alone are compared).
struct TextKind {
    const char *name;
    // The folder comes without a trailing slash, so each case adds "/" and its own file name. The
    // same records are written twice, once per locale, and must not be changed by the call.
    std::function<void(const Records &, const std::string &dir)> write;
    // Empty for kinds that are only written; test it before calling, since calling an empty
    // std::function throws.
    std::function<Values(const std::string &dir)> read;
};

void PrintTo(const TextKind &k, std::ostream *os) { *os << k.name; }

// Used with int, float and double, all of which widen to double without loss, so comparing the
// doubles bit by bit is as strict as comparing the originals.
template <typename T>
void append(Values &v, const T *values, long n) {
    for (long i = 0; i < n; i++) v.push_back(static_cast<double>(values[i]));
}

// The spacing is included because the voxels are integers and would read back the same even if the
// decimal separator were misread.
Values imageValues(const vekImage *img) {
    Values v = {static_cast<double>(img->dx), static_cast<double>(img->dy), static_cast<double>(img->dz)};
    append(v, img->val, img->n);
    return v;
}

Values dataSetValues(const vekDataSet *Z) {
    Values v;
    for (int i = 0; i < Z->nsamples; i++) {
        v.push_back(Z->sample[i].truelabel);
        append(v, Z->sample[i].feat, Z->nfeats);
    }
    return v;
}

// Flattens the parts of a trained model that hold real numbers. The number of models comes first,
// so a missing model is noticed even though null entries are skipped.
Values svmValues(const vekSVM *svm) {
    Values v = {static_cast<double>(svm->nmodels), svm->params->gamma, svm->params->C};
    for (int j = 0; j < svm->nmodels; j++) {
        const svm_model *m = svm->model[j];
        if (m == nullptr) continue;
        // One threshold for each pair of classes: 1 for two classes, 3 for three.
        const int nd = m->nr_class * (m->nr_class - 1) / 2;
        append(v, m->rho, nd);
        // libsvm keeps nr_class - 1 rows of coefficients, each with one entry per support vector,
        // so two classes have a single row.
        for (int c = 0; c + 1 < m->nr_class; c++) append(v, m->sv_coef[c], m->l);
        for (int s = 0; s < m->l; s++) {
            // Support vectors are sparse lists ended by a node with index -1; there is no stored
            // length to loop over.
            for (const svm_node *node = m->SV[s]; node->index != -1; node++) v.push_back(node->value);
        }
    }
    return v;
}

// Covers the activation parameters only. The kernel weights and biases are not read back here and
// are compared only through the bytes of the written files.
Values networkValues(const vekConvNetwork *net) {
    Values v;
    append(v, net->alpha, net->nlayers);
    append(v, net->activ_thres, net->nlayers);
    return v;
}

// A file opened for a case's writer or reader; null, after a failure of the test, when it cannot be.
FILE *opened(const std::string &path, const char *mode) {
    FILE *fp = std::fopen(path.c_str(), mode);
    // Records a failure but does not stop the test, as the function has a value to return.
    if (fp == nullptr) ADD_FAILURE() << path;
    return fp;
}

// Each row writes under fixed names into the folder it is given, so its reader can find the files
// again. To add a kind, give it a unique name, a writer and, where the library can read it, a
// reader.
const std::vector<TextKind> &textKinds() {
    static const auto *table = new std::vector<TextKind>{
        {"matrix_csv", [](const Records &r, const std::string &d) { vekWriteMatrixCSV(r.M.get(), (d + "/m.csv").c_str()); },
         [](const std::string &d) {
             // The numbers of rows and columns are part of the result: a decimal comma read as a
             // separator would change the shape before it changed a value.
             Owned<vekMatrix, vekDestroyMatrix> M(vekReadMatrixCSV((d + "/m.csv").c_str()));
             Values v = {static_cast<double>(M->nrows), static_cast<double>(M->ncols)};
             append(v, M->val, M->n);
             return v;
         }},
        {"scene",
         [](const Records &r, const std::string &d) {
             // The writer gets a copy, so whatever it does to the image, the record is the same
             // for the second write in the other locale.
             Owned<vekImage, vekDestroyImage> img(vekCopyImage(r.volume.get()));
             vekWriteImage(img.get(), "%s/v.scn", d.c_str());
         },
         [](const std::string &d) {
             Owned<vekImage, vekDestroyImage> img(vekReadImage("%s/v.scn", d.c_str()));
             return imageValues(img.get());
         }},
        {"gzip_scene",
         [](const Records &r, const std::string &d) {
             Owned<vekImage, vekDestroyImage> img(vekCopyImage(r.volume.get()));
             vekWriteImageGZip(img.get(), "%s/v.scn.gz", d.c_str());
         },
         [](const std::string &d) {
             Owned<vekImage, vekDestroyImage> img(vekReadImageGZip("%s/v.scn.gz", d.c_str()));
             return imageValues(img.get());
         }},
        {"raw_scene_named_by_its_geometry",
         [](const Records &r, const std::string &d) {
             vekWriteRawSceneWithInfoOnFilename(r.volume.get(), "%s/v.raw", d.c_str());
         },
         [](const std::string &d) {
             // The file's name depends on the geometry, so the reader looks it up in the folder.
             // This relies on the case writing one file only; at() throws if there is none.
             const std::vector<std::string> names = vek::test::listDir(d);
             Owned<vekImage, vekDestroyImage> img(vekReadRawSceneWithInfoOnFilename("%s/%s", d.c_str(), names.at(0).c_str()));
             return imageValues(img.get());
         }},
        {"vtk_spacing",
         [](const Records &, const std::string &d) {
             // As other programs write it: the library's own writer gives unit spacing.
             writeFile(d + "/v.vtk", "# vtk DataFile Version 3.0\n# volume\nBINARY\nDATASET STRUCTURED_POINTS\n"
                                     "DIMENSIONS 1 2 1\nORIGIN 0 0 0\nSPACING 0.5 1.25 2.75\nPOINT_DATA 2\n"
                                     "SCALARS values unsigned_char 1\nLOOKUP_TABLE default\n" +
                                         std::string("\x01\x00", 2));
         },
         [](const std::string &d) {
             // The file was written by hand and is the same in both locales, so this row tests the
             // reading of the SPACING line. The two voxels are given as a counted string because
             // the second is a zero byte.
             Owned<vekImage, vekDestroyImage> img(vekReadVTKImage((d + "/v.vtk").c_str()));
             return imageValues(img.get());
         }},
        {"multiband", [](const Records &r, const std::string &d) { vekWriteMImage(r.mimg.get(), (d + "/m.mimg").c_str()); },
         [](const std::string &d) {
             Owned<vekMImage, vekDestroyMImage> m(vekReadMImage((d + "/m.mimg").c_str()));
             Values v = {static_cast<double>(m->dx), static_cast<double>(m->dy), static_cast<double>(m->dz)};
             append(v, m->data->val, m->data->n);
             return v;
         }},
        {"histogram", [](const Records &r, const std::string &d) { vekWriteHistogram(r.hist.get(), (d + "/h.txt").c_str()); },
         [](const std::string &d) {
             Owned<vekHist, vekDestroyHist> h(vekReadHistogram((d + "/h.txt").c_str()));
             Values v;
             append(v, h->val, h->nbins);
             return v;
         }},
        {"kernel", [](const Records &r, const std::string &d) { vekWriteKernel(r.K.get(), (d + "/k.txt").c_str()); },
         [](const std::string &d) {
             Owned<vekKernel, vekDestroyKernel> K(vekReadKernel((d + "/k.txt").c_str()));
             Values v;
             append(v, K->weight, K->A->n);
             return v;
         }},
        {"json",
         [](const Records &r, const std::string &d) {
             Owned<vekDict, vekDestroyDict> dict(vekCreateDict());
             dict->owns_elements = true;
             vekInsertKeyValIntoDict(vekInitStrGVal("value"), vekInitDblGVal(75.864), dict.get());
             // The dictionary gets a copy of the array, and of the matrix below, so the shared
             // records do not end up inside it.
             vekInsertKeyValIntoDict(vekInitStrGVal("list"), vekInitDblArrayGVal(vekCopyDblArray(r.doubles->val, r.doubles->n)),
                                     dict.get());
             vekInsertKeyValIntoDict(vekInitStrGVal("matrix"), vekInitDblMatrixGVal(vekCopyMatrix(r.M.get())), dict.get());
             vekWriteJson(dict.get(), "%s/j.json", d.c_str());
         },
         [](const std::string &d) {
             Owned<vekDict, vekDestroyDict> dict(vekReadJson("%s/j.json", d.c_str()));
             dict->owns_elements = true; // flat: no nested dictionary to mark
             Values v = {vekGetGValFromDict(vekInitStrGVal("value"), dict.get(), VEK_TYPE_DOUBLE).dbl_val};
             // This pointer, like the matrix below, still belongs to the dictionary: the numbers
             // are copied into v before the dictionary is released, and neither is freed here.
             const vekDblArray *list = vekGetGValFromDict(vekInitStrGVal("list"), dict.get(), VEK_TYPE_DBL_ARRAY).dbl_array_val;
             append(v, list->val, list->n);
             const vekMatrix *M = vekGetGValFromDict(vekInitStrGVal("matrix"), dict.get(), VEK_TYPE_MATRIX).dbl_matrix_val;
             append(v, M->val, M->n);
             return v;
         }},
        {"data_set", [](const Records &r, const std::string &d) { vekWriteDataSet(r.Z.get(), "%s/z.zip", d.c_str()); },
         [](const std::string &d) {
             Owned<vekDataSet, vekDestroyDataSet> Z(vekReadDataSet("%s/z.zip", d.c_str()));
             return dataSetValues(Z.get());
         }},
        {"csv_data_set",
         [](const Records &r, const std::string &d) { vekWriteCSVDataSet(r.Z.get(), (d + "/z.csv").c_str(), nullptr); },
         [](const std::string &d) {
             // The fields are separated by commas, so a number written as "1,5" would turn into
             // two columns.
             Owned<vekDataSet, vekDestroyDataSet> Z(vekReadCSVDataSet((d + "/z.csv").c_str(), ',', 1, nullptr));
             return dataSetValues(Z.get());
         }},
        {"knn_graph", [](const Records &r, const std::string &d) { vekWriteKnnGraph(r.knn.get(), "%s/g.zip", d.c_str()); },
         [](const std::string &d) {
             Owned<vekKnnGraph, vekDestroyKnnGraph> g(vekReadKnnGraph("%s/g.zip", d.c_str()));
             Values v;
             // The array is indexed by k from 0 up to kmax itself, hence one element more than
             // kmax.
             append(v, g->maxarcw, g->kmax + 1);
             for (int i = 0; i < g->nnodes; i++) {
                 v.push_back(g->node[i].maxarcw);
                 // Arcs are taken in list order, so a change in the order of a node's neighbours
                 // counts as a difference as well.
                 for (const vekAdjSet *a = g->node[i].adj; a != nullptr; a = a->next) v.push_back(a->arcw);
             }
             Owned<vekDataSet, vekDestroyDataSet> Z(g->Z); // released before the graph
             const Values samples = dataSetValues(Z.get());
             v.insert(v.end(), samples.begin(), samples.end());
             return v;
         }},
        {"svm", [](const Records &r, const std::string &d) { vekWriteSVM(r.svm.get(), (d + "/svm.zip").c_str()); },
         [](const std::string &d) {
             Owned<vekSVM, vekDestroySVMClassifier> svm(vekReadSVM((d + "/svm.zip").c_str()));
             // Declared after the classifier, so it is released first; locals are destroyed in
             // reverse order. The values are collected before either goes.
             Owned<vekDataSet, vekDestroyDataSet> kept(svm->Z); // the caller's
             return svmValues(svm.get());
         }},
        {"svm_info",
         [](const Records &r, const std::string &d) { vekWriteSVMInfo(r.svm.get(), (d + "/info.data").c_str()); },
         [](const std::string &d) {
             // vekReadSVMInfo fills a record it is given and does not create one. The memory is
             // zeroed so that fields it does not set are zero or null.
             Owned<vekSVM, vekDestroySVMClassifier> svm(static_cast<vekSVM *>(std::calloc(1, sizeof(vekSVM))));
             vekReadSVMInfo(svm.get(), (d + "/info.data").c_str());
             return svmValues(svm.get());
         }},
        {"logistic_regression",
         [](const Records &r, const std::string &d) { vekWriteLogReg(r.logreg.get(), (d + "/lr.zip").c_str()); },
         [](const std::string &d) {
             Owned<vekLogReg, vekDestroyLogReg> m(vekReadLogReg((d + "/lr.zip").c_str()));
             Values v = {static_cast<double>(m->reserved)};
             append(v, m->coef->val, m->coef->n);
             return v;
         }},
        {"tensor",
         [](const Records &r, const std::string &d) {
             vekWriteTensorCsv(r.tensor.get(), (d + "/v.csv").c_str(), (d + "/d.csv").c_str(), ',');
         },
         [](const std::string &d) {
             Owned<vekTensor, vekDestroyTensor> T(vekReadTensorCsv((d + "/v.csv").c_str(), (d + "/d.csv").c_str(), ','));
             Values v;
             append(v, T->val, T->n);
             return v;
         }},
        {"network",
         [](const Records &r, const std::string &d) { vekWriteConvNetwork(r.net.get(), (d + "/n.convnet").c_str()); },
         [](const std::string &d) {
             Owned<vekConvNetwork, vekDestroyConvNetwork> net(vekReadConvNetwork((d + "/n.convnet").c_str()));
             return networkValues(net.get());
         }},
        {"multiscale_network",
         [](const Records &r, const std::string &d) {
             vekWriteMSConvNetwork(r.msnet.get(), (d + "/n.msconvnet").c_str());
         },
         [](const std::string &d) {
             Owned<vekMSConvNetwork, vekDestroyMSConvNetwork> ms(vekReadMSConvNetwork((d + "/n.msconvnet").c_str()));
             Values v = networkValues(ms->convnet[0]);
             append(v, ms->reduction_factor, ms->nscales);
             return v;
         }},
        {"flim_statistics",
         [](const Records &r, const std::string &d) {
             // The eight values are split in the middle, four for each array, so the vector in
             // Records must not become shorter than eight.
             vekWriteMeanStdev((d + "/l").c_str(), r.values.data(), r.values.data() + 4, 4);
         },
         [](const std::string &d) {
             float mean[4], stdev[4];
             vekReadMeanStdev((d + "/l").c_str(), mean, stdev, 4);
             Values v;
             append(v, mean, 4);
             append(v, stdev, 4);
             return v;
         }},
        {"flim_bias", [](const Records &r, const std::string &d) { vekWriteBias((d + "/l").c_str(), r.values.data(), 8); },
         [](const std::string &d) {
             // The block of floats is kept in a holder for char pointers, and cast back below to
             // read the eight values.
             vek::test::CString bias(reinterpret_cast<char *>(vekReadBias((d + "/l").c_str())));
             Values v;
             append(v, reinterpret_cast<const float *>(bias.get()), 8);
             return v;
         }},
        {"token_values",
         [](const Records &r, const std::string &d) {
             // The values are read back in the order in which they are written here; keep the two
             // lambdas in step when adding one.
             FILE *fp = opened(d + "/t.txt", "w");
             vekWriteFloatValue(fp, 0.375f, "ALPHA");
             vekWriteDoubleValue(fp, 1.0 / 3.0, "BETA");
             vekWriteFloatValues(fp, r.values.data(), 3, "GAMMA");
             vekWriteDoubleValues(fp, r.doubles->val, 3, "DELTA");
             vekWriteIntValue(fp, 1, "END"); // a list is read up to the next line
             std::fclose(fp);
         },
         [](const std::string &d) {
             FILE *fp = opened(d + "/t.txt", "r");
             float a = 0;
             double b = 0;
             // The list readers take the address of this pointer, so use and free what c and e
             // hold after the calls, not a pointer saved before them.
             float *c = static_cast<float *>(std::calloc(3, sizeof(float)));
             double *e = static_cast<double *>(std::calloc(3, sizeof(double)));
             vekReadFloatValue(fp, &a, "ALPHA", "test");
             vekReadDoubleValue(fp, &b, "BETA", "test");
             vekReadFloatValues(fp, &c, 3, "GAMMA", "test");
             vekReadDoubleValues(fp, &e, 3, "DELTA", "test");
             std::fclose(fp);
             Values v = {a, b};
             append(v, c, 3);
             append(v, e, 3);
             std::free(c);
             std::free(e);
             return v;
         }},
        {"saliency_parameters",
         [](const Records &r, const std::string &d) { vekWriteITSELFParamsToFile(r.itself.get(), (d + "/p.txt").c_str()); },
         nullptr},
        {"colour_bar_ticks",
         [](const Records &r, const std::string &d) {
             Owned<vekImage, vekDestroyImage> img(vekCopyImage(r.volume.get()));
             vekTickColorTableImage(img.get(), 4, (d + "/t.txt").c_str(), 0.125f, 1000.5f);
         },
         nullptr},
        {"texts_of_records",
         [](const Records &r, const std::string &d) {
             // Functions that return text write no file, so their results are joined into one and
             // compared by its bytes like the other rows.
             std::string all = vek::test::take(vekMatrixAsString(r.M.get())) + "\n" +
                               vek::test::take(vekFloatArrayAsString(r.floats.get())) + "\n" +
                               vek::test::take(vekDblArrayAsString(r.doubles.get())) + "\n" +
                               vek::test::take(vekGValToString(vekInitDblGVal(2.5))) + "\n" +
                               vek::test::take(vekFormattedTime(0.75f)) + "\n";
             writeFile(d + "/texts.txt", all);
         },
         nullptr},
        {"printed_records",
         [](const Records &r, const std::string &d) {
             // Printed output is captured and saved to a file, so that contentOf can compare it as
             // it compares the files of the writers.
             const std::string out = vek::test::stdoutOf([&] {
                 vekPrintMatrix(r.M.get());
                 vekPrintHist(r.hist.get());
                 vekPrintFloatArray(r.floats->val, static_cast<int>(r.floats->n));
                 vekPrintDoubleArray(r.doubles->val, static_cast<int>(r.doubles->n));
             });
             writeFile(d + "/out.txt", out);
         },
         nullptr},
    };
    return *table;
}

// The files of a folder by name; an archive (a ".zip" file, and the archives inside it) by its
// members, which carry the time they were written.
std::map<std::string, std::string> contentOf(const std::string &dir) {
    std::map<std::string, std::string> out;
    // Declared as a std::function with its type spelled out because the lambda calls itself
    // through the captured reference, which a variable declared with auto could not do.
    std::function<void(const std::string &, const vek::test::Members &)> add = [&](const std::string &prefix,
                                                                                 const vek::test::Members &members) {
        for (const auto &[name, bytes] : members) {
            // The test for more than four characters keeps the start position from wrapping below
            // zero on short names, and leaves a file named just ".zip" as plain bytes.
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".zip") == 0) {
                // Members are stored under the archive's name followed by a slash, so a member x
                // of z.zip has the key "z.zip/x" and equal names in different archives stay apart.
                add(prefix + name + "/",
                    vek::test::membersOf(*vek::detail::ZipReader::fromBytes(bytes, name, "contentOf")));
            } else {
                out[prefix + name] = bytes;
            }
        }
    };
    vek::test::Members files;
    for (const std::string &name : vek::test::listDir(dir)) files[name] = readFile(dir + "/" + name);
    add("", files);
    return out;
}

bool hasFraction(const Values &v) {
    for (double x : v) {
        // Infinities and NaNs are passed over. A NaN is unequal to its own floor and would
        // otherwise count as a fraction.
        if (std::isfinite(x) && x != std::floor(x)) return true;
    }
    return false;
}

class TextFiles : public testing::TestWithParam<TextKind> {};

// Written in the C locale and in a comma-decimal one, the same bytes; read back in either locale
// from either file, the same values; the host's locale as it was after each call.
TEST_P(TextFiles, MeanTheSameInEveryLocale) {
    const TextKind &kind = GetParam();
    // Built while the process is still in C, so that both writes start from the same numbers and
    // only the writing differs.
    const Records records;
    // One folder per locale, so that neither write can overwrite the other and the two can be
    // compared as a whole.
    ScratchDir inC, inComma;
    ASSERT_EQ(localeNow().global, "C");
    // fatalOf returns the message of a fatal error, and an empty string when the call ended
    // normally.
    EXPECT_EQ(fatalOf([&] { kind.write(records, inC.path()); }), "") << "writing in C";
    const std::map<std::string, std::string> written = contentOf(inC.path());
    // A writer that produced nothing in either locale would otherwise pass, since two empty maps
    // are equal.
    ASSERT_FALSE(written.empty());
    Values readInC, readAcross, readBack;
    {
        HostLocale de;
        ASSERT_TRUE(de);
        const LocaleState host = localeNow();
        // Only the write is inside fatalOf; the folder contents are compared after the block, with
        // the process back in C.
        EXPECT_EQ(fatalOf([&] { kind.write(records, inComma.path()); }), "") << "writing in the comma-decimal locale";
        EXPECT_EQ(localeNow(), host) << "after writing";
        if (kind.read) {
            EXPECT_EQ(fatalOf([&] { readAcross = kind.read(inC.path()); }), "") << "reading in the comma-decimal locale";
            EXPECT_EQ(localeNow(), host) << "after reading";
        }
    }
    // Compares the names as well as the bytes, which matters for files named after numbers.
    EXPECT_EQ(contentOf(inComma.path()), written);
    if (!kind.read) return;
    EXPECT_EQ(fatalOf([&] { readInC = kind.read(inC.path()); }), "") << "reading in C";
    EXPECT_EQ(fatalOf([&] { readBack = kind.read(inComma.path()); }), "") << "reading in C";
    // Guards the two comparisons below: whole numbers read the same under either decimal separator
    // and would prove nothing.
    EXPECT_TRUE(hasFraction(readInC)) << "the records hold no number with a fraction";
    // The values are compared with those read in C, not with the records themselves, so digits
    // that a text format rounds away do not count as an error here.
    EXPECT_TRUE(sameValues(readAcross, readInC)) << "written in C, read in the comma-decimal locale";
    EXPECT_TRUE(sameValues(readBack, readInC)) << "written in the comma-decimal locale, read in C";
}

INSTANTIATE_TEST_SUITE_P(Library, TextFiles, testing::ValuesIn(textKinds()),
                         [](const testing::TestParamInfo<TextKind> &info) { return std::string(info.param.name); });

// A host thread that formats in the process's comma-decimal locale while the library writes and
// reads SVM models and matrix files always gets its own decimal point: the library never switches
// the process's locale, not even for a moment.
TEST(HostThreads, KeepTheirLocaleWhileTheLibraryWritesAndReads) {
    // Built before the switch and before the thread starts, so only the writing and reading of the
    // loop run beside the host thread.
    const Records records;
    ScratchDir dir;
    HostLocale de;
    // Comes before the thread is started: returning from the test with a thread not yet joined
    // would end the process.
    ASSERT_TRUE(de);
    std::atomic<bool> stop{false};
    std::atomic<long> tries{0}, wrong{0};
    // Captures the flag and the counters by reference, so the thread must be joined before they go
    // out of scope.
    std::thread host([&] {
        char text[32];
        while (!stop.load()) {
            // The thread has no locale of its own and follows the process's. If the library set
            // the process to C even briefly, this could give "1.5" and be counted as wrong.
            std::snprintf(text, sizeof text, "%.1f", 1.5);
            if (std::strcmp(text, "1,5") != 0) wrong++;
            tries++;
        }
    });
    // Many short rounds give the host thread many chances to run in the middle of a call. Nothing
    // in the loop may return early, or the join below would be skipped.
    for (int round = 0; round < 40; round++) {
        vekWriteSVM(records.svm.get(), (dir / "svm.zip").c_str());
        Owned<vekSVM, vekDestroySVMClassifier> back(vekReadSVM((dir / "svm.zip").c_str()));
        Owned<vekDataSet, vekDestroyDataSet> kept(back->Z);
        vekWriteMatrixCSV(records.M.get(), (dir / "m.csv").c_str());
        Owned<vekMatrix, vekDestroyMatrix> M(vekReadMatrixCSV((dir / "m.csv").c_str()));
    }
    // Has to come before the join, since the thread's loop ends only when it sees the flag.
    stop = true;
    host.join();
    // Without one completed try the zero below would say nothing about the library.
    EXPECT_GT(tries.load(), 0);
    EXPECT_EQ(wrong.load(), 0) << "of " << tries.load() << " tries";
}

} // namespace

} // namespace locales
