/*
 * Exercises path handling, the label_sample_suffix naming convention, file entries, whole-file
 * reading and writing, copying, temporary names and zip archives against the real file system.
 * Most tests that touch the disk work in a scratch directory of their own and compare the
 * resulting tree, or the exact error text, with what is expected. Errors are mostly read through
 * fatalOf as "function: message", while a few EXPECT_EXIT checks confirm that the process really
 * ends with code 255. For archives that packing a directory would not produce, writeZip assembles
 * the bytes itself, and vekUnzipFile is then run on the result.
 */
#include <dirent.h>
#include <fcntl.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/file_helpers.hpp"
#include "vek_test.hpp"
#include "vekFile.h"

namespace files {

using vek::test::exists;
using vek::test::fatalOf;
using vek::test::listDir;
using vek::test::PipeFeed;
using vek::test::readFile;
using vek::test::ScratchDir;
using vek::test::stdoutOf;
using vek::test::take;
using vek::test::EnvGuard;
using vek::test::treeOf;
using vek::test::WorkingDir;
using vek::test::writeFile;

namespace {

// regexec finds a match anywhere in the text, so the expression must bring its own ^ and $ to
// cover the whole of it; the callers here do. REG_NOSUB goes with the null match array: just hit
// or miss is wanted. An expression that does not compile is reported as a test failure, with its
// text.
bool fullMatch(const std::string &text, const std::string &expression) {
    regex_t re;
    EXPECT_EQ(regcomp(&re, expression.c_str(), REG_EXTENDED | REG_NOSUB), 0) << expression;
    const bool hit = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return hit;
}

// Expected values go through realpath as well, because the scratch directory may itself lie below
// a symbolic link and the library returns resolved paths. The fallback text is no absolute path,
// so a comparison with a resolved path fails visibly instead of matching an empty string.
std::string realPath(const std::string &path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) != nullptr ? buf : "<unresolved>";
}

// Follows links, as stat does. A path that cannot be examined gives 0, which has no file type
// bits, so S_ISREG and S_ISDIR are both false for it and a missing file fails the type checks.
mode_t modeOf(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// A zip archive of stored entries, written byte by byte: archives that the zip program would never
// make (names with "..", absolute names, symbolic links).
struct ZipEntry {
    // The tests fill entries by position, for example {"empty/", "", 040755} or {name, data,
    // 0100644, 0x800}, so the order of the fields matters: a new one belongs at the end, with a
    // default value.
    std::string name;
    std::string data;
    unsigned mode = 0100644; // file type and permission bits as the Unix zip programs store them
    unsigned flags = 0;      // 0x800: the name is UTF-8
    unsigned method = 0;     // stored; any other method is only a number here (the data stays as given)
    bool badCrc = false;     // the checksum of other bytes: the data is damaged
};

// Zip numbers are stored low byte first, whatever the byte order of the machine: 0x0314 is written
// as 14 03. Masking before the cast keeps higher bits out, so a value above 0xffff is cut to its
// low 16 bits.
void put16(std::string &out, unsigned v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
}
// Low half first, and each half low byte first, so that 0x04034b50 becomes the bytes 50 4b 03 04,
// which read "PK\3\4".
void put32(std::string &out, unsigned long v) {
    put16(out, static_cast<unsigned>(v & 0xffff));
    put16(out, static_cast<unsigned>((v >> 16) & 0xffff));
}

// Builds two strings in step: body takes a local header, the name and the data of each entry, and
// central takes the matching directory record. They are joined at the end and closed by the end
// record, which says where central begins. Entries keep the order given, and names and data are
// written without any check, which lets a test ask for names that a packing program would refuse.
void writeZip(const std::string &path, const std::vector<ZipEntry> &entries) {
    std::string body, central;
    for (const ZipEntry &e : entries) {
        // A damaged entry has the lowest bit of its checksum flipped. The same wrong value goes
        // into the local header and the central record, so the two agree with each other and the
        // mismatch shows when the data itself is read.
        const unsigned long crc =
            crc32(0L, reinterpret_cast<const Bytef *>(e.data.data()), static_cast<uInt>(e.data.size())) ^
            (e.badCrc ? 1UL : 0UL);
        // Must be taken before the header is appended, as the central record points at the start
        // of the local header. A first entry has offset 0; after "first.txt" with the data
        // "harmless" the next one starts at 30 + 9 + 8 = 47.
        const unsigned long offset = body.size();
        put32(body, 0x04034b50);
        put16(body, 20);
        put16(body, e.flags);
        put16(body, e.method);
        put16(body, 0);
        // A packed day and month, 1 << 5 | 1: month 1 and day 1. Zero would name no valid day. The
        // 16-bit time before it may be 0, which is midnight.
        put16(body, 0x21);
        put32(body, crc);
        // The compressed and the uncompressed size are the same number, because the data is
        // written as given even when method claims a compression.
        put32(body, e.data.size());
        put32(body, e.data.size());
        put16(body, static_cast<unsigned>(e.name.size()));
        put16(body, 0);
        body += e.name + e.data;

        put32(central, 0x02014b50);
        put16(central, (3u << 8) | 20); // made on Unix
        put16(central, 20);
        put16(central, e.flags);
        put16(central, e.method);
        put16(central, 0);
        put16(central, 0x21);
        put32(central, crc);
        put32(central, e.data.size());
        put32(central, e.data.size());
        put16(central, static_cast<unsigned>(e.name.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        // The upper 16 bits of this field hold the Unix mode. They are what makes 0120777 a
        // symbolic link and 040755 a directory to the reader; the local header has no place for
        // them.
        put32(central, static_cast<unsigned long>(e.mode) << 16);
        put32(central, offset);
        central += e.name;
    }
    // The central directory follows the last entry directly, so its start, written below, is
    // simply body.size(). With no entries both strings are empty and the file is the 22-byte end
    // record alone.
    std::string zip = body + central;
    put32(zip, 0x06054b50);
    put16(zip, 0);
    put16(zip, 0);
    // The count is written twice: the entries on this disk and the entries in all, equal for an
    // archive in one part.
    put16(zip, static_cast<unsigned>(entries.size()));
    put16(zip, static_cast<unsigned>(entries.size()));
    put32(zip, central.size());
    put32(zip, body.size());
    put16(zip, 0);
    writeFile(path, zip);
}

} // namespace

// ---- Paths ----

TEST(FilePaths, ExtensionFollowsTheDoubleExtensionRules) {
    // The known double extensions are matched in lower case, so "BRAIN.NII.GZ" falls back to the
    // text from its last dot, ".GZ". That dot is sought in the whole path, not in the last
    // component: "data.old/file" gives ".old/file". A dot at the very start of the path does not
    // count, which is why ".bashrc" has no extension and "dir/.bashrc" has one, while ".nii.gz" is
    // still recognised as a double extension.
    const struct {
        const char *path;
        const char *ext;
    } cases[] = {
        {"brain.nii.gz", ".nii.gz"},   {"scene.scn.gz", ".scn.gz"}, {"a.tar.bz2", ".tar.bz2"},
        {"a.tar.bz", ".tar.bz"},       {"d/a.tar.gz", ".tar.gz"},   {"x.gz", ".gz"},
        {"BRAIN.NII.GZ", ".GZ"},       {"noext", ""},               {".bashrc", ""},
        {"dir/.bashrc", ".bashrc"},    {".nii.gz", ".nii.gz"},      {"data.old/file", ".old/file"},
        {"img.png", ".png"},           {"a.b.c", ".c"},
    };
    for (const auto &c : cases) {
        const char *ext = vekFileExt(c.path);
        EXPECT_STREQ(ext, c.ext) << c.path;
        // For a path without an extension just the empty text is required, not where the returned
        // pointer lies.
        if (c.ext[0] != '\0') {
            // The extension is a view into the argument, not a copy.
            EXPECT_GE(ext, c.path);
            EXPECT_LT(ext, c.path + std::strlen(c.path));
        }
    }
    // The comparison covers the extension that vekFileExt finds: ".nii.gz" differs from ".gz", and
    // upper case from lower case.
    EXPECT_TRUE(vekAreFileExtensionsEqual("a/b.nii.gz", "c.nii.gz"));
    EXPECT_FALSE(vekAreFileExtensionsEqual("b.nii.gz", "c.gz"));
    EXPECT_FALSE(vekAreFileExtensionsEqual("b.PNG", "c.png"));
    EXPECT_EQ(fatalOf([] { vekAreFileExtensionsEqual("a", nullptr); }),
              "vekAreFileExtensionsEqual: One or both files are NULL");
    EXPECT_EQ(fatalOf([] { vekFileExt(nullptr); }), "vekFileExt: Pathname is NULL");
}

TEST(FilePaths, BasenameFilenameAndDirname) {
    // Only the extension is dropped and the directory stays, unlike vekFilename below, which drops
    // the directory and takes off a suffix the caller names.
    EXPECT_EQ(take(vekBasename("dir/img.nii.gz")), "dir/img");
    EXPECT_EQ(take(vekBasename("noext")), "noext");
    EXPECT_EQ(take(vekBasename("/x/y/a.png")), "/x/y/a");
    // Only the extension that ends the path goes, not the same text earlier in a directory name.
    EXPECT_EQ(take(vekBasename("x.png/y.png")), "x.png/y");
    EXPECT_EQ(take(vekBasename("a.nii.gz/b.nii.gz")), "a.nii.gz/b");

    // The suffix goes only when the name ends with it; null, "" and a suffix that does not match
    // leave the name whole. A path ending in a slash has an empty last component, so the result is
    // "".
    const struct {
        const char *path, *suffix, *name;
    } names[] = {
        {"/x/y/img.png", ".png", "img"}, {"/x/y/img.png", ".jpg", "img.png"}, {"/x/y/img.png", "", "img.png"},
        {"/x/y/img.png", nullptr, "img.png"}, {"img.png", ".png", "img"}, {"a/b/", nullptr, ""},
    };
    for (const auto &c : names) {
        EXPECT_EQ(take(vekFilename(c.path, c.suffix)), c.name) << c.path << " " << (c.suffix ? c.suffix : "null");
    }

    // The path is cut at its last slash and slashes left at the end go too: "a//b" gives "a". For
    // "/c" and "/" nothing remains, so an entry directly below the root gives "", the same as a
    // path without a directory.
    const struct {
        const char *path, *dir;
    } dirs[] = {
        {"a/b/c", "a/b"}, {"a/b/", "a/b"}, {"/a/b", "/a"}, {"c", ""}, {"/c", ""}, {"/", ""}, {"a//b", "a"},
        {"a/b//", "a/b"},
    };
    for (const auto &c : dirs) {
        EXPECT_EQ(take(vekDirname(c.path)), c.dir) << c.path;
    }
    EXPECT_EQ(fatalOf([] { vekFilename(nullptr, ".png"); }), "vekFilename: Pathname is NULL");
    EXPECT_EQ(fatalOf([] { vekBasename(nullptr); }), "vekBasename: Pathname is NULL");
}

TEST(FilePaths, JoinDropsOneLeadingSlashAndAddsOneSeparator) {
    EXPECT_EQ(take(vekJoinPathnames(2, "a/", "/b")), "a/b");
    EXPECT_EQ(take(vekJoinPathnames(2, "a", "b")), "a/b");
    // Of "//b" one slash is dropped and one separator is put in, which leaves "a//b". The first
    // component keeps its leading slash, as "/root" shows below, or an absolute path would become
    // a relative one.
    EXPECT_EQ(take(vekJoinPathnames(2, "a", "//b")), "a//b");
    EXPECT_EQ(take(vekJoinPathnames(2, "a", "")), "a/");
    EXPECT_EQ(take(vekJoinPathnames(3, "/root", "b/", "c.png")), "/root/b/c.png");
    EXPECT_EQ(take(vekJoinPathnames(1, "only")), "only");
    EXPECT_EQ(fatalOf([] { vekJoinPathnames(0); }),
              "vekJoinPathnames: Number of pathnames to be concatenated is <= 0");
    // A null component is the library's error, not an exception of the string it would make.
    EXPECT_EQ(fatalOf([] { vekJoinPathnames(2, "a", static_cast<const char *>(nullptr)); }),
              "vekJoinPathnames: Pathname is NULL");
    EXPECT_EQ(fatalOf([] { vekJoinPathnames(1, static_cast<const char *>(nullptr)); }),
              "vekJoinPathnames: Pathname is NULL");
}

TEST(FilePaths, AbsolutePathExpandsHomeAndResolvesLinks) {
    ScratchDir dir;
    EnvGuard home_guard("HOME");
    // HOME points into the scratch directory so that the tilde leads to a place with known
    // contents; the guard above is made first because the test changes the variable, and later
    // unsets it.
    setenv("HOME", dir.path().c_str(), 1);
    mkdir((dir / "sub").c_str(), 0777);
    ASSERT_EQ(symlink((dir / "sub").c_str(), (dir / "link").c_str()), 0);

    EXPECT_EQ(take(vekAbsPathname("~")), realPath(dir.path()));
    EXPECT_EQ(take(vekAbsPathname("~/sub")), realPath(dir / "sub"));
    // "link" resolves to sub, the parent of sub is the scratch directory, and "sub/." leads back
    // into sub, so both the link and the dots must be gone from the result.
    EXPECT_EQ(take(vekAbsPathname((dir / "link/../sub/.").c_str())), realPath(dir / "sub"));
    {
        WorkingDir cwd(dir.path());
        EXPECT_EQ(take(vekAbsPathname("link")), realPath(dir / "sub"));
    }
    // realpath needs the path to exist, so a missing entry is an error; the message shows the path
    // with the tilde already expanded.
    EXPECT_EQ(fatalOf([] { vekAbsPathname("~/missing"); }),
              "vekAbsPathname: Problems with the function realpath\nPath: " + dir.path() + "/missing");
    EXPECT_EQ(fatalOf([] { vekAbsPathname(nullptr); }), "vekAbsPathname: Pathname is NULL");

    // Each tilde is replaced, not just a leading one: with HOME = H, "~/a~b" becomes "H/aHb".
    // Nothing is looked up on disk, so the path need not exist. Without HOME the text comes back
    // unchanged.
    EXPECT_EQ(take(vekExpandUser("~/a~b")), dir.path() + "/a" + dir.path() + "b");
    unsetenv("HOME");
    EXPECT_EQ(take(vekExpandUser("~/a")), "~/a");
}

TEST(FilePaths, EscapeCharacters) {
    // The slash and both parentheses each get a backslash in front, so the five characters become
    // eight.
    EXPECT_EQ(take(vekAddEscapeChars("a/(b)")), "a\\/\\(b\\)");
    EXPECT_EQ(take(vekAddEscapeChars("plain")), "plain");
    EXPECT_EQ(fatalOf([] { vekAddEscapeChars(nullptr); }), "vekAddEscapeChars: Pathname is NULL");
}

TEST(FilePaths, ImageNamesAndExistence) {
    // Validity rests on the name alone: a known extension in either case, at the very end, with
    // something before it. ".png" has nothing before it, "a.gz" lacks the inner extension, and in
    // "a.png.bak" the known one is not last.
    const struct {
        const char *path;
        bool valid;
    } cases[] = {
        {"a.png", true},  {"a.PNG", true},    {"dir/x.nii.gz", true}, {"X.NII.GZ", true}, {"s.zscn", true},
        {"s.scn.gz", true}, {"a.jpeg", true}, {"a.hdr", true},        {".png", false},    {"a.gz", false},
        {"a.tiff", false}, {"png", false},    {"a.png.bak", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(vekIsImagePathnameValid(c.path), c.valid) << c.path;
    }
    ScratchDir dir;
    // A single letter is no image, yet img.png counts as one below: the name and the file type
    // decide, not the content. folder.png has a valid name but is a directory, and must be refused
    // by both existence checks.
    writeFile(dir / "img.png", "x");
    writeFile(dir / "notes.txt", "x");
    mkdir((dir / "folder.png").c_str(), 0777);
    EXPECT_TRUE(vekIsImageFile((dir / "img.png").c_str()));
    EXPECT_FALSE(vekIsImageFile((dir / "notes.txt").c_str()));
    EXPECT_FALSE(vekIsImageFile((dir / "folder.png").c_str()));
    EXPECT_FALSE(vekIsImageFile((dir / "missing.png").c_str()));
    EXPECT_TRUE(vekFileExists((dir / "notes.txt").c_str()));
    EXPECT_FALSE(vekFileExists((dir / "folder.png").c_str()));
    EXPECT_FALSE(vekFileExists((dir / "missing").c_str()));
    // Null is an ordinary "no" here, while the two image functions below treat it as a fatal
    // error.
    EXPECT_FALSE(vekFileExists(nullptr));
    EXPECT_EQ(fatalOf([] { vekIsImagePathnameValid(nullptr); }), "vekIsImagePathnameValid: Image Pathname is NULL");
    EXPECT_EQ(fatalOf([] { vekIsImageFile(nullptr); }), "vekIsImageFile: Image Pathname is NULL");
}

// ---- The naming convention and file entries ----

TEST(FileConvention, ParsesLabelSampleAndSuffix) {
    // The suffix is everything between the second underscore and the extension, further
    // underscores and dots included: "7_8_a_b.nii.gz" gives "a_b" and "5_6_x.y.jpg" gives "x.y".
    // Leading zeros do not count, so 000003 is label 3. "12_34" passes because 12_3 is followed by
    // one more character, the 4, whereas "1_2" has nothing left after its digits.
    const struct {
        const char *path;
        bool valid;
        int label, sample;
        const char *suffix;
    } cases[] = {
        {"000003_000012_left_eye.png", true, 3, 12, "left_eye"},
        {"dir/3_12.png", true, 3, 12, ""},
        {"7_8_a_b.nii.gz", true, 7, 8, "a_b"},
        {"d_1/5_6_x.y.jpg", true, 5, 6, "x.y"},
        {"12_34", true, 12, 34, ""}, // the expression only asks for one character after digits, _, digits
        {"1_2", false, 0, 0, nullptr},
        {"img_3.png", false, 0, 0, nullptr},
        {"3_12/photo.png", false, 0, 0, nullptr}, // only the last component counts
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(vekValidDataSetFilenameConvention(c.path), c.valid);
        if (c.valid) {
            EXPECT_EQ(vekImageSampleLabel(c.path), c.label);
            EXPECT_EQ(vekImageSampleId(c.path), c.sample);
            EXPECT_EQ(take(vekImageSuffix(c.path)), c.suffix);
            // The function returns an array of two ints, label first and sample second. The holder
            // is made for char pointers, so the array is cast on the way in and back again before
            // it is read.
            vek::test::CString info(reinterpret_cast<char *>(vekGetImageSampleInfo(c.path)));
            const int *pair = reinterpret_cast<const int *>(info.get());
            EXPECT_EQ(pair[0], c.label);
            EXPECT_EQ(pair[1], c.sample);
        } else {
            const std::string off = std::string("String ") + c.path + " not following the VEK file format.";
            EXPECT_EQ(fatalOf([&] { vekImageSampleLabel(c.path); }), "vekImageSampleLabel: " + off);
            EXPECT_EQ(fatalOf([&] { vekImageSampleId(c.path); }), "vekImageSampleLabel: " + off);
            EXPECT_EQ(fatalOf([&] { vekGetImageSampleInfo(c.path); }), "vekGetImageSampleInfo: " + off);
            EXPECT_EQ(fatalOf([&] { vekImageSuffix(c.path); }), "vekImageSuffix: " + off);
        }
    }
}

TEST(FileEntries, CreateCopyUpdateAndDestroy) {
    // The path is a printf format: %06d turns 1 and 2 into 000001 and 000002. Label and sample are
    // then those of the finished name, and the file does not have to exist.
    vekFile *f = vekCreateFile("dir/%06d_%06d.png", 1, 2);
    EXPECT_STREQ(f->path, "dir/000001_000002.png");
    EXPECT_EQ(f->label, 1);
    EXPECT_EQ(f->sample, 2);
    // A name on the convention but without a suffix has the empty string, a name off the
    // convention has null, as g shows below. Code that reads suffix must be ready for both.
    ASSERT_NE(f->suffix, nullptr);
    EXPECT_STREQ(f->suffix, "");
    EXPECT_EQ(f->status, 4);

    vekFile *g = vekCreateFile("photo.png");
    EXPECT_EQ(g->label, 0);
    EXPECT_EQ(g->sample, 0);
    EXPECT_EQ(g->suffix, nullptr);
    EXPECT_EQ(g->status, 4);

    vekFile *c = vekCopyFile(f);
    // The copy owns its own strings. Shared pointers would be released twice when both entries are
    // destroyed at the end of the test.
    EXPECT_NE(c->path, f->path);
    EXPECT_NE(c->suffix, f->suffix);
    EXPECT_STREQ(c->path, f->path);
    EXPECT_STREQ(c->suffix, "");
    EXPECT_EQ(c->label, 1);
    EXPECT_EQ(c->sample, 2);
    EXPECT_EQ(c->status, 4);
    vekFile *cg = vekCopyFile(g);
    // A null suffix stays null in the copy and does not turn into an empty string.
    EXPECT_EQ(cg->suffix, nullptr);

    // Updating after a rename replaces the suffix; a name off the convention changes nothing.
    std::free(c->path);
    // path must be heap memory, since the entry releases it when it is destroyed; a literal
    // assigned here would break the later vekDestroyFile.
    c->path = strdup("9_10_new.png");
    vekUpdateDataSetFileInfo(c);
    EXPECT_EQ(c->label, 9);
    EXPECT_EQ(c->sample, 10);
    EXPECT_STREQ(c->suffix, "new");
    std::free(c->path);
    c->path = strdup("other.png");
    vekUpdateDataSetFileInfo(c);
    // The values 9 and "new" are left from the previous name, because "other.png" gives nothing to
    // replace them with.
    EXPECT_EQ(c->label, 9);
    EXPECT_STREQ(c->suffix, "new");

    EXPECT_EQ(stdoutOf([&] { vekPrintFileInfo(f); }), "Pathname: dir/000001_000002.png\nStored on disk: FALSE\n");
    EXPECT_EQ(stdoutOf([] { vekPrintFileInfo(nullptr); }), "");

    // Destroying takes the address of the pointer and sets it to null, which makes the repeated
    // call on f below a call with nothing to do.
    for (vekFile **p : {&f, &g, &c, &cg}) {
        vekDestroyFile(p);
        EXPECT_EQ(*p, nullptr);
    }
    vekDestroyFile(&f);
    vekDestroyFile(nullptr);
    EXPECT_EQ(fatalOf([] { vekCopyFile(nullptr); }), "vekCopyFile: The file to be copied is NULL");
}

TEST(FileEntries, ExistingFileIsListedOnDiskAndADirectoryIsRefused) {
    ScratchDir dir;
    writeFile(dir / "3_4_x.png", "x");
    vekFile *f = vekCreateFile("%s/3_4_x.png", dir.path().c_str());
    EXPECT_EQ(stdoutOf([&] { vekPrintFileInfo(f); }), "Pathname: " + dir.path() + "/3_4_x.png\nStored on disk: TRUE\n");
    vekDestroyFile(&f);
    // A directory is refused when the entry is made, in contrast to a missing file, which is
    // accepted and listed as not stored on disk.
    EXPECT_EQ(fatalOf([&] { vekCreateFile("%s", dir.path().c_str()); }),
              "vekCreateFile: Pathname \"" + dir.path() + "\" is a directory");
}

TEST(FileEntries, ComparatorSortsByPathLikeStrcmp) {
    // Chosen for byte order: "B.png" comes before the lower-case names, "a/1.png" before
    // "a/10.png" because '.' is below '0', and the repeated path makes the comparator meet equal
    // elements.
    const char *paths[] = {"b/2.png", "a/10.png", "a/1.png", "B.png", "a/1.png"};
    std::vector<vekFile *> files;
    for (const char *p : paths) files.push_back(vekCreateFile("%s", p));
    // qsort hands the comparator the addresses of the array elements, so it receives pointers to
    // vekFile pointers, not the entries themselves.
    std::qsort(files.data(), files.size(), sizeof(vekFile *), _vekCmpFilesSortFileSet);
    std::vector<std::string> sorted(std::begin(paths), std::end(paths));
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < files.size(); i++) {
        EXPECT_EQ(files[i]->path, sorted[i]);
        vekDestroyFile(&files[i]);
    }
}

// ---- Whole files ----

TEST(FileContent, WriteThenReadBackByteForByte) {
    ScratchDir dir;
    // Bytes outside ASCII and a missing final newline must come back as they are. A zero byte
    // cannot be part of this text, because the writing function takes a C string.
    const std::string text = "line 1\n\xff\xfe binary-ish\nno newline at the end";
    vekWriteStringToFile(text.c_str(), "%s/%s", dir.path().c_str(), "t.txt");
    EXPECT_EQ(readFile(dir / "t.txt"), text);
    EXPECT_EQ(take(vekReadFileAsString("%s/t.txt", dir.path().c_str())), text);
    // Writing an empty string still opens the file and cuts the old text, so reading it gives ""
    // and not the earlier content.
    vekWriteStringToFile("", "%s/t.txt", dir.path().c_str());
    EXPECT_EQ(take(vekReadFileAsString("%s/t.txt", dir.path().c_str())), "");
}

// Files whose size says nothing of their text are read to their end: a pipe (more than it holds at
// once, and more than a first guess of the reader's), a FIFO, /proc files (size 0) and a sysfs
// file (size 4096), each compared with what a plain read to the end gives.
TEST(FileContent, FilesWithoutAUsableSizeAreReadToTheirEnd) {
    std::string big;
    for (int i = 0; big.size() < 300000; i++) big += "line " + std::to_string(i) + " of a text through a pipe\n";
    {
        PipeFeed pipe(big);
        EXPECT_EQ(take(vekReadFileAsString("%s", pipe.path().c_str())), big);
    }
    ScratchDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO waits for the other end, so the writer needs a thread of its own; in a single
    // thread the first open would wait for good.
    std::thread writer([&] {
        // The reader's open waits for this one.
        const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        EXPECT_EQ(write(fd, big.data(), 5000), 5000);
        // Closing the last writing end is what gives the reader its end of file. Without it the
        // read would wait for more after the 5000 bytes.
        close(fd);
    });
    EXPECT_EQ(take(vekReadFileAsString("%s", fifo.c_str())), big.substr(0, 5000));
    writer.join();
    // The first argument of this process's command line, up to the NUL that ends it.
    EXPECT_EQ(take(vekReadFileAsString("/proc/self/cmdline")), program_invocation_name);
    for (const char *path : {"/proc/self/mountinfo", "/sys/devices/system/cpu/online"}) {
        if (!exists(path)) continue;
        // Read just before the library's call and compared as a whole, so a reader that relied on
        // the reported size, 0 or 4096, would return too little or too much.
        const std::string whole = readFile(path);
        EXPECT_FALSE(whole.empty()) << path;
        EXPECT_EQ(take(vekReadFileAsString("%s", path)), whole) << path;
    }
}

TEST(FileContent, AReadThatFailsBeforeTheEndIsAnError) {
    // The open succeeds; reading at offset 0, an address no process maps, fails with EIO.
    EXPECT_EQ(fatalOf([] { vekReadFileAsString("/proc/self/mem"); }),
              "vekReadFileAsString: Number of read chars is different from the allocated string size");
}

TEST(FileContent, OpenAndWriteFailuresAreReportedNotHidden) {
    ScratchDir dir;
    writeFile(dir / "plain", "x");
    // Two different reasons for a failed open: a parent directory that does not exist, and a path
    // that leads through a regular file. The writing function adds the system's reason to its
    // message, the reading function names the path alone.
    const std::string no_parent = dir / "missing/t.txt";
    const std::string through_file = dir / "plain/t.txt";
    for (const auto &[bad, why] : {std::pair{no_parent, "No such file or directory"},
                                   std::pair{through_file, "Not a directory"}}) {
        EXPECT_EQ(fatalOf([&] { vekWriteStringToFile("x", "%s", bad.c_str()); }),
                  "vekWriteStringToFile: Cannot open file " + bad + ": " + why);
        EXPECT_EQ(fatalOf([&] { vekReadFileAsString("%s", bad.c_str()); }),
                  "vekReadFileAsString: Cannot open file " + bad);
    }
    EXPECT_EQ(fatalOf([&] { vekReadFileAsString("%s", dir.path().c_str()); }),
              "vekReadFileAsString: Cannot open file " + dir.path());
    // The open succeeds, but the data never reach the device.
    EXPECT_EQ(fatalOf([] { vekWriteStringToFile("lost", "/dev/full"); }),
              "vekWriteStringToFile: Cannot write file /dev/full: No space left on device");
    // Here the call runs without fatalOf, in a child process, to check what a user sees: the
    // message in its printed form and exit code 255.
    EXPECT_EXIT(vekWriteStringToFile("x", "%s", no_parent.c_str()), ::testing::ExitedWithCode(255),
                "Error in vekWriteStringToFile: \nCannot open file .*/missing/t.txt");
}

TEST(FileContent, FindSearchesPiecesOfAtMost4095Characters) {
    ScratchDir dir;
    const std::string path = dir / "f.txt";
    // The 4094 dots and the X fill one piece of 4095 characters, so the Y begins the next piece.
    // "Y" is therefore found but "XY" is not, as no single piece holds both letters.
    writeFile(path, "alpha\nbeta gamma\n" + std::string(4094, '.') + "XY\n");
    EXPECT_TRUE(vekFindInFile(path.c_str(), "beta g"));
    EXPECT_TRUE(vekFindInFile(path.c_str(), "Y"));
    EXPECT_FALSE(vekFindInFile(path.c_str(), "alpha\nbeta")) << "pieces end at a newline";
    EXPECT_FALSE(vekFindInFile(path.c_str(), "XY")) << "the 4095th character ends a piece";
    EXPECT_FALSE(vekFindInFile(path.c_str(), "delta"));
    EXPECT_EQ(fatalOf([] { vekFindInFile(nullptr, "x"); }), "vekSearchInFile: Pathname from the File is NULL");
    EXPECT_EQ(fatalOf([&] { vekFindInFile(dir.path().c_str(), "x"); }),
              "vekSearchInFile: Pathname is not a File or does not exists");
    EXPECT_EQ(fatalOf([&] { vekFindInFile(path.c_str(), nullptr); }), "vekSearchInFile: String is NULL");
}

TEST(FileContent, SedReplacesTheTextAndEndsWithANewline) {
    ScratchDir dir;
    const std::string path = dir / "s.txt";
    // The dot is searched for as plain text. Taken as a regular expression it would match each
    // character, and the line "no dots" would change. The last line has no newline, which lets the
    // test see one added.
    writeFile(path, "a.b.c\nno dots\n.\nlast.line");
    // A mode that a newly made file would not usually have. The check below requires it to
    // survive, although the new text goes through a temporary file.
    chmod(path.c_str(), 0640);
    vekSed(path.c_str(), ".", "::");
    EXPECT_EQ(readFile(path), "a::b::c\nno dots\n::\nlast::line\n");
    EXPECT_EQ(modeOf(path) & 0777, 0640u);
    // An empty search text would match everywhere, so it must replace nothing. The file already
    // ends with a newline and does not get a second one.
    vekSed(path.c_str(), "", "never");
    EXPECT_EQ(readFile(path), "a::b::c\nno dots\n::\nlast::line\n");
    // The temporary file does not outlive the call.
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"s.txt"});
    EXPECT_EQ(fatalOf([&] { vekSed((dir / "missing").c_str(), "a", "b"); }),
              "vekSed: Cannot open file " + dir / "missing");
}

TEST(FileContent, CDataTypeSizes) {
    // The sizes are those of a 64-bit Unix system, where long and pointers take 8 bytes; with a
    // 4-byte long the LONG and ULONG rows would fail.
    const struct {
        vekCDataType type;
        size_t size;
    } sizes[] = {
        {VEK_TYPE_CHAR, 1},   {VEK_TYPE_UCHAR, 1},  {VEK_TYPE_SHORT, 2},  {VEK_TYPE_USHORT, 2},
        {VEK_TYPE_INT, 4},    {VEK_TYPE_UINT, 4},   {VEK_TYPE_FLOAT, 4},  {VEK_TYPE_LONG, 8},
        {VEK_TYPE_ULONG, 8},  {VEK_TYPE_DOUBLE, 8}, {VEK_TYPE_PTR, 8},
    };
    for (const auto &c : sizes) {
        EXPECT_EQ(vekCDataTypeSize(c.type), c.size) << vekCDataTypeToString(c.type);
    }
    // These types are refused with an error instead of a size of 0, which a caller could multiply
    // into an empty allocation without noticing.
    for (vekCDataType t : {VEK_TYPE_UNTYPED, VEK_TYPE_BOOL, VEK_TYPE_STRING, VEK_TYPE_INT_ARRAY, VEK_TYPE_MATRIX,
                           VEK_TYPE_DICT}) {
        EXPECT_EQ(fatalOf([&] { vekCDataTypeSize(t); }), "vekCDataTypeSize: Unsupported CDataType");
    }
}

// ---- Copy, move, remove ----

TEST(FileCopy, CopiesFilesAndTrees) {
    ScratchDir dir;
    writeFile(dir / "a.txt", "alpha");
    vekCopyFromDisk((dir / "a.txt").c_str(), (dir / "b.txt").c_str());
    EXPECT_EQ(readFile(dir / "b.txt"), "alpha");
    writeFile(dir / "c.txt", "longer old content");
    vekCopyFromDisk((dir / "a.txt").c_str(), (dir / "c.txt").c_str());
    EXPECT_EQ(readFile(dir / "c.txt"), "alpha") << "an existing target is truncated";
    mkdir((dir / "into").c_str(), 0777);
    // When the target is an existing directory, the copy goes inside it under the source's own
    // name.
    vekCopyFromDisk((dir / "a.txt").c_str(), (dir / "into").c_str());
    EXPECT_EQ(readFile(dir / "into/a.txt"), "alpha");

    // A tree with nested and hidden entries.
    mkdir((dir / "tree").c_str(), 0777);
    mkdir((dir / "tree/sub").c_str(), 0777);
    mkdir((dir / "tree/sub/empty").c_str(), 0777);
    writeFile(dir / "tree/.hidden", "h");
    // The length is given because the first byte is zero: built from the literal alone, the string
    // would be empty. The copy has to carry zero bytes too.
    writeFile(dir / "tree/sub/x.bin", std::string("\0\1\2", 3));
    const std::set<std::string> tree = treeOf(dir / "tree");
    // The target does not exist, so it becomes the copy of the tree itself. The second copy goes
    // to an existing directory and lands below it as into/tree; the slash at the end of the source
    // must not make that name empty.
    vekCopyFromDisk((dir / "tree").c_str(), (dir / "copy").c_str());
    EXPECT_EQ(treeOf(dir / "copy"), tree);
    vekCopyFromDisk((dir / "tree/").c_str(), (dir / "into").c_str());
    EXPECT_EQ(treeOf(dir / "into/tree"), tree);
}

TEST(FileCopy, CopyingAFileOntoItselfLeavesItIntact) {
    ScratchDir dir;
    const std::string path = dir / "self.txt";
    writeFile(path, "precious");
    // The hard link shares the data of self.txt under another name that no path resolution reveals
    // as the same file. Opening it for writing would cut the source to nothing before a byte was
    // read.
    ASSERT_EQ(link(path.c_str(), (dir / "hard.txt").c_str()), 0);
    ASSERT_EQ(symlink(path.c_str(), (dir / "soft.txt").c_str()), 0);
    // The last target is the directory that holds the file, so the copy would land on the source
    // under its own name.
    const std::string same[] = {path, dir / "./self.txt", dir / "hard.txt", dir / "soft.txt", dir.path()};
    for (const std::string &target : same) {
        vekCopyFromDisk(path.c_str(), target.c_str());
        EXPECT_EQ(readFile(path), "precious") << target;
        // The lower-level function is also called directly, because it must notice the same file
        // without relying on a check made by vekCopyFromDisk.
        _vekCopyFileFromDisk(path.c_str(), target.c_str());
        EXPECT_EQ(readFile(path), "precious") << target;
    }
}

TEST(FileCopy, ErrorsAreReportedInOrder) {
    ScratchDir dir;
    writeFile(dir / "f", "x");
    mkdir((dir / "d").c_str(), 0777);
    // With both arguments null the source is the one reported, which fixes the order of the
    // checks.
    EXPECT_EQ(fatalOf([] { vekCopyFromDisk(nullptr, nullptr); }), "vekCopyFromDisk: Source Filename is NULL");
    EXPECT_EQ(fatalOf([&] { vekCopyFromDisk((dir / "f").c_str(), nullptr); }), "vekCopyFromDisk: Target Filename is NULL");
    EXPECT_EQ(fatalOf([&] { vekCopyFromDisk((dir / "none").c_str(), (dir / "g").c_str()); }),
              "vekCopyFromDisk: Source filename \"" + dir / "none" + "\" does not exist");
    EXPECT_EQ(fatalOf([&] { vekCopyFromDisk((dir / "d").c_str(), (dir / "f").c_str()); }),
              "vekCopyFromDisk: Cannot overwrite a non-directory \"" + dir / "f" + "\" with directory \"" + dir / "d" +
                  "\"");
    // Both targets pass the argument checks and fail when the file is opened, so the message comes
    // from the inner copying function and carries the system's reason.
    for (const auto &[bad, why] : {std::pair{dir / "missing/g", "No such file or directory"},
                                   std::pair{dir / "f/g", "Not a directory"}}) {
        EXPECT_EQ(fatalOf([&] { vekCopyFromDisk((dir / "f").c_str(), bad.c_str()); }),
                  "_vekCopyFileFromDisk: Cannot open file " + bad + ": " + why);
    }
    EXPECT_EQ(fatalOf([&] { vekCopyFromDisk((dir / "f").c_str(), "/dev/full"); }),
              "_vekCopyFileFromDisk: Cannot write file /dev/full: No space left on device");
    EXPECT_EQ(fatalOf([] { _vekCopyFileFromDisk(nullptr, "x"); }), "_vekCopyFileFromDisk: Source Filename is NULL");
    EXPECT_EQ(fatalOf([&] { _vekCopyFileFromDisk((dir / "f").c_str(), nullptr); }),
              "_vekCopyFileFromDisk: Target Filename is NULL");
}

TEST(FileCopy, MoveAndRemove) {
    ScratchDir dir;
    writeFile(dir / "m", "moved");
    vekRenameOrMoveFile((dir / "m").c_str(), (dir / "n").c_str());
    EXPECT_FALSE(exists(dir / "m"));
    EXPECT_EQ(readFile(dir / "n"), "moved");

    mkdir((dir / "d").c_str(), 0777);
    // A missing or null argument is not an error for moving or removing: there is nothing to do,
    // nothing is printed, and the process goes on. A directory handed to vekRemoveFile is passed
    // over just as quietly.
    const std::string quiet = stdoutOf([&] {
        vekRenameOrMoveFile((dir / "missing").c_str(), (dir / "x").c_str());
        vekRenameOrMoveFile(nullptr, (dir / "x").c_str());
        vekRenameOrMoveFile((dir / "n").c_str(), nullptr);
        vekRemoveFile((dir / "missing").c_str());
        vekRemoveFile(nullptr);
        vekRemoveFile((dir / "d").c_str());
    });
    EXPECT_EQ(quiet, "");
    EXPECT_TRUE(exists(dir / "d")) << "a directory is not removed as a file";
    EXPECT_FALSE(exists(dir / "x"));

    // Moving a directory is passed over too, but with a warning, since the caller named something
    // that does exist.
    EXPECT_EQ(stdoutOf([&] { vekRenameOrMoveFile((dir / "d").c_str(), (dir / "e").c_str()); }),
              "\nWarning in vekRenameOrMoveFile: \nThe pathname \"" + dir / "d" + "\" is a DIRECTORY... Nothing to do\n");
    EXPECT_TRUE(exists(dir / "d"));
    EXPECT_EQ(fatalOf([&] { vekRenameOrMoveFile((dir / "n").c_str(), (dir / "missing/n").c_str()); }),
              "vekRenameOrMoveFile: Problem to rename/move the file: \"" + dir / "n" + "\"");

    vekRemoveFile((dir / "n").c_str());
    EXPECT_FALSE(exists(dir / "n"));
    // The kernel's process files cannot be unlinked, not even by root.
    EXPECT_EQ(fatalOf([] { vekRemoveFile("/proc/version"); }),
              "vekRemoveFile: Problem to remove the file: \"/proc/version\"");
}

// ---- Temporary files ----

TEST(FileTemp, NamesFollowThePatternAndLiveInTheTargetDirectory) {
    ScratchDir dir, cwd;
    WorkingDir in(cwd.path());
    // The name is the directory, the prefix, six random letters or digits, and the suffix. The
    // file is created empty, and its owner alone may read and write it, as the mode check below
    // requires.
    const std::string file = take(vekMakeTempFile("pre_", ".zip", dir.path().c_str()));
    EXPECT_TRUE(fullMatch(file, "^" + dir.path() + "/pre_[A-Za-z0-9]{6}\\.zip$")) << file;
    EXPECT_TRUE(S_ISREG(modeOf(file)));
    EXPECT_EQ(modeOf(file) & 0777, 0600u);
    EXPECT_EQ(readFile(file), "");

    const std::string name = take(vekMakeTempPathname("p", nullptr, dir.path().c_str()));
    EXPECT_TRUE(fullMatch(name, "^" + dir.path() + "/p[A-Za-z0-9]{6}$")) << name;
    // The pathname function hands out a name without leaving a file behind, while the other two
    // leave the file or directory in place.
    EXPECT_FALSE(exists(name));

    const std::string sub = take(vekMakeTempDir("tmpdir_", "_end", dir.path().c_str()));
    EXPECT_TRUE(fullMatch(sub, "^" + dir.path() + "/tmpdir_[A-Za-z0-9]{6}_end$")) << sub;
    EXPECT_TRUE(S_ISDIR(modeOf(sub)));
    EXPECT_EQ(modeOf(sub) & 0777, 0700u);
    // Null stands for an empty prefix or suffix, and a slash already at the end of the directory
    // is not doubled.
    const std::string plain = take(vekMakeTempDir(nullptr, nullptr, (dir.path() + "/").c_str()));
    EXPECT_TRUE(fullMatch(plain, "^" + dir.path() + "/[A-Za-z0-9]{6}$")) << plain;

    // Without a directory: the one TMPDIR names, or /tmp when it is unset or empty.
    EnvGuard tmpdir_guard("TMPDIR");
    unsetenv("TMPDIR");
    const std::string deflt = take(vekMakeTempFile("tmp_", ".zip", nullptr));
    EXPECT_TRUE(fullMatch(deflt, "^/tmp/tmp_[A-Za-z0-9]{6}\\.zip$")) << deflt;
    // Files made under /tmp lie outside the scratch directory, so the test has to remove them
    // itself.
    std::remove(deflt.c_str());
    const std::string deflt_dir = take(vekMakeTempDir("tmpdir_", nullptr, nullptr));
    EXPECT_TRUE(fullMatch(deflt_dir, "^/tmp/tmpdir_[A-Za-z0-9]{6}$")) << deflt_dir;
    rmdir(deflt_dir.c_str());
    setenv("TMPDIR", dir.path().c_str(), 1);
    const std::string in_tmpdir = take(vekMakeTempDir("tmpdir_", nullptr, nullptr));
    EXPECT_TRUE(fullMatch(in_tmpdir, "^" + dir.path() + "/tmpdir_[A-Za-z0-9]{6}$")) << in_tmpdir;
    setenv("TMPDIR", "", 1);
    const std::string empty_is_unset = take(vekMakeTempPathname("tmp_", nullptr, nullptr));
    EXPECT_TRUE(fullMatch(empty_is_unset, "^/tmp/tmp_[A-Za-z0-9]{6}$")) << empty_is_unset;

    EXPECT_TRUE(listDir(cwd.path()).empty()) << "nothing is made in the working directory";
}

TEST(FileTemp, WorksWithoutAUsableWorkingDirectory) {
    ScratchDir dir, gone;
    // A removed working directory refuses every new entry, for root as well.
    WorkingDir in(gone.path());
    // The process keeps the removed directory as its working directory, but nothing new can be
    // created there. Code that made its entry there first and moved it afterwards would fail in
    // the calls below.
    ASSERT_EQ(rmdir(gone.path().c_str()), 0);
    const std::string file = take(vekMakeTempFile("t", ".txt", dir.path().c_str()));
    EXPECT_TRUE(exists(file));
    const std::string sub = take(vekMakeTempDir("t", ".d", dir.path().c_str()));
    EXPECT_TRUE(S_ISDIR(modeOf(sub)));
    mkdir(gone.path().c_str(), 0700); // for the scratch clean-up
}

TEST(FileTemp, ConcurrentCreationsGetDistinctNames) {
    ScratchDir dir;
    constexpr int kThreads = 8, kEach = 25;
    std::vector<std::string> names[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // t is captured by value, because the loop variable goes on changing while the thread
        // runs. Each thread appends to its own vector, names[t], so the vectors need no lock.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++) {
                // Alternate files and directories: both draw from the same name space.
                names[t].push_back(take(i % 2 == 0 ? vekMakeTempFile("c_", ".tmp", dir.path().c_str())
                                                   : vekMakeTempDir("c_", ".tmp", dir.path().c_str())));
            }
        });
    }
    for (std::thread &th : threads) th.join();
    std::set<std::string> all;
    for (const auto &list : names) all.insert(list.begin(), list.end());
    // A set drops repeated names, so 8 * 25 = 200 entries mean that no two threads got the same
    // one. The listing below then shows that all 200 exist side by side.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(listDir(dir.path()).size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(FileTemp, AMissingDirectoryIsAnError) {
    // A missing directory is not created, in contrast to the output directory of vekUnzipFile. A
    // file, a pathname and a directory all end in the same fatal error text.
    EXPECT_EQ(fatalOf([] { vekMakeTempFile("a", "b", "/nonexistent/vek"); }), "vekMakeTempFile: MKSTEMP Error");
    EXPECT_EQ(fatalOf([] { vekMakeTempPathname("a", "b", "/nonexistent/vek"); }), "vekMakeTempFile: MKSTEMP Error");
    EXPECT_EQ(fatalOf([] { vekMakeTempDir("a", "b", "/nonexistent/vek"); }), "vekMakeTempDir: MKSTEMP Error");
}

// ---- Archives ----

TEST(FileArchive, RoundTripKeepsEverythingButTopLevelDotFiles) {
    ScratchDir dir;
    const std::string src = dir / "src";
    mkdir(src.c_str(), 0777);
    mkdir((src + "/sub").c_str(), 0777);
    mkdir((src + "/sub/deeper").c_str(), 0777);
    mkdir((src + "/emptydir").c_str(), 0777);
    writeFile(src + "/.hidden", "top dot file");
    writeFile(src + "/a.txt", "alpha");
    writeFile(src + "/sub/.inner", "nested dot file");
    // The length is explicit because the first byte is zero. The newline and carriage return would
    // show any conversion of line ends.
    writeFile(src + "/sub/deeper/c.bin", std::string("\0\xff\n\r", 4));
    const std::string archive = dir / "out.zip";
    vekZipDirContent(src.c_str(), archive.c_str());
    ASSERT_TRUE(vekFileExists(archive.c_str()));

    // None of the three levels exists, so the extraction has to make the whole chain.
    const std::string out = dir / "new/nested/out";
    vekUnzipFile(archive.c_str(), out.c_str());
    std::set<std::string> expected = treeOf(src);
    // Tree entries have the form "path = content", so the line is erased by its full text. Only
    // the dot file at the top is left out of an archive; sub/.inner stays in the expected set.
    expected.erase(".hidden = top dot file");
    EXPECT_EQ(treeOf(out), expected);

    // The archive is replaced, not updated: entries gone from the directory are gone from it.
    std::remove((src + "/a.txt").c_str());
    vekZipDirContent(src.c_str(), archive.c_str());
    const std::string again = dir / "again";
    vekUnzipFile(archive.c_str(), again.c_str());
    expected.erase("a.txt = alpha");
    EXPECT_EQ(treeOf(again), expected);
}

TEST(FileArchive, PathsWithShellCharactersRoundTripAndRunNothing) {
    ScratchDir dir;
    WorkingDir in(dir.path());
    // Quotes, a semicolon, a command substitution, backquotes and wildcards: if the path ever
    // reached a shell, touch would leave a file named canary in the working directory, which the
    // end of the test looks for in three places.
    const std::string odd = "it's a \"dir\"; $(touch canary) `touch canary` [x]*";
    const std::string src = dir / odd;
    ASSERT_EQ(mkdir(src.c_str(), 0777), 0);
    // "-x" and "-" would be taken for options if passed to a program as arguments. "caf\xc3\xa9"
    // is valid UTF-8 and "latin\xe9" is not, so names have to be kept byte for byte.
    const std::string names[] = {"-x",    "-",       "a b",         "q\"uote's", "semi;colon $(touch canary)",
                                 "star*", "[1].txt", "caf\xc3\xa9", "latin\xe9"};
    for (const std::string &n : names) writeFile(src + "/" + n, "content of " + n);
    mkdir((src + "/sub $(touch canary)").c_str(), 0777);
    writeFile(src + "/sub $(touch canary)/in;side", "deep");
    // Relative archive and output paths are taken from the caller's working directory.
    const std::string archive = odd + ".zip";
    vekZipDirContent(src.c_str(), archive.c_str());
    EXPECT_TRUE(exists(dir / archive));
    // The relative archive path must not be taken from the packed directory, where the archive
    // could become one of its own entries.
    EXPECT_FALSE(exists(src + "/" + archive));
    const std::string out = "out " + odd;
    vekUnzipFile(archive.c_str(), out.c_str());
    EXPECT_EQ(treeOf(dir / out), treeOf(src));
    for (const std::string &where : {dir.path(), src, dir / out}) {
        EXPECT_FALSE(exists(where + "/canary")) << where;
    }
}

TEST(FileArchive, AnEmptyDirectoryGivesAnEmptyArchive) {
    ScratchDir dir;
    mkdir((dir / "empty").c_str(), 0777);
    writeFile(dir / "empty/.only_hidden", "x");
    vekZipDirContent((dir / "empty").c_str(), (dir / "e.zip").c_str());
    // Four signature bytes and 18 zero bytes are the end record of an archive without entries. The
    // hidden file at the top is skipped, so the directory counts as empty.
    EXPECT_EQ(readFile(dir / "e.zip"), std::string("PK\5\6", 4) + std::string(18, '\0'));
    vekUnzipFile((dir / "e.zip").c_str(), (dir / "e").c_str());
    EXPECT_TRUE(S_ISDIR(modeOf(dir / "e")));
    EXPECT_TRUE(listDir(dir / "e").empty());
}

// The library packs archives itself: a zip program that fails, first on the search path, changes
// nothing.
TEST(FileArchive, PacksWithoutTheZipProgram) {
    ScratchDir dir;
    mkdir((dir / "bin").c_str(), 0777);
    writeFile(dir / "bin/zip", "#!/bin/sh\nexit 1\n");
    chmod((dir / "bin/zip").c_str(), 0755);
    mkdir((dir / "d").c_str(), 0777);
    writeFile(dir / "d/f", "x");
    {
        EnvGuard path_guard("PATH");
        // The failing program is the only zip that can be found, as PATH holds this one directory
        // and not the system's.
        setenv("PATH", (dir / "bin").c_str(), 1);
        vekZipDirContent((dir / "d").c_str(), (dir / "d.zip").c_str());
    }
    vekUnzipFile((dir / "d.zip").c_str(), (dir / "out").c_str());
    EXPECT_EQ(treeOf(dir / "out"), (std::set<std::string>{"f = x"}));
}

TEST(FileArchive, ATargetThatCannotBeWrittenStopsTheProcess) {
    ScratchDir dir;
    mkdir((dir / "d").c_str(), 0777);
    writeFile(dir / "d/f", "x");
    mkdir((dir / "taken").c_str(), 0777);
    // The first target exists as a directory and the second lies in a directory that does not
    // exist. In both cases the archive cannot be opened, and no parent directory is made for it.
    for (const auto &[target, why] : {std::pair{dir / "taken", "Is a directory"},
                                      std::pair{dir / "missing/d.zip", "No such file or directory"}}) {
        EXPECT_EQ(fatalOf([&] { vekZipDirContent((dir / "d").c_str(), target.c_str()); }),
                  "vekZipDirContent: Cannot open file " + target + ": " + why);
    }
    EXPECT_TRUE(listDir(dir / "taken").empty());
    EXPECT_EXIT(vekZipDirContent((dir / "d").c_str(), (dir / "taken").c_str()), ::testing::ExitedWithCode(255),
                "Error in vekZipDirContent: \nCannot open file .*taken");
    EXPECT_EQ(fatalOf([&] { vekZipDirContent((dir / "none").c_str(), (dir / "n.zip").c_str()); }),
              "vekZipDirContent: Dir \"" + dir / "none" + "\" does not exist");
}

// Links are followed as zip follows them; a link back up the tree is not walked again, and one that
// leads nowhere is passed over.
TEST(FileArchive, LinksInThePackedDirectoryAreFollowedOnce) {
    ScratchDir dir;
    const std::string src = dir / "src";
    mkdir(src.c_str(), 0777);
    mkdir((src + "/sub").c_str(), 0777);
    writeFile(dir / "outside.txt", "outside");
    writeFile(src + "/sub/in.txt", "in");
    ASSERT_EQ(symlink((dir / "outside.txt").c_str(), (src + "/to_file").c_str()), 0);
    // This link leads from sub back to the directory being packed, so following it without a
    // record of the directories already entered would not end. The expected tree has no sub/up at
    // all.
    ASSERT_EQ(symlink(src.c_str(), (src + "/sub/up").c_str()), 0);
    ASSERT_EQ(symlink((dir / "nowhere").c_str(), (src + "/dangling").c_str()), 0);
    vekZipDirContent(src.c_str(), (dir / "l.zip").c_str());
    vekUnzipFile((dir / "l.zip").c_str(), (dir / "out").c_str());
    // to_file arrives as an ordinary file with the text of its target, and dangling is missing
    // without an error.
    EXPECT_EQ(treeOf(dir / "out"), (std::set<std::string>{"sub/", "sub/in.txt = in", "to_file = outside"}));
}

TEST(FileArchive, UnzipArgumentAndArchiveErrors) {
    ScratchDir dir;
    writeFile(dir / "not.zip", "this is not an archive");
    EXPECT_EQ(fatalOf([] { vekUnzipFile(nullptr, "/tmp"); }), "vekUnzipFile: Zip File is NULL");
    EXPECT_EQ(fatalOf([] { vekUnzipFile("a.zip", nullptr); }), "vekUnzipFile: Output Directory is NULL");
    // A file that is no archive and a file that does not exist give the same message, so callers
    // cannot tell the two apart by it.
    for (const std::string &bad : {dir / "not.zip", dir / "missing.zip"}) {
        EXPECT_EQ(fatalOf([&] { vekUnzipFile(bad.c_str(), (dir / "o").c_str()); }),
                  "vekUnzipFile: System Cmd Error when unzipping the Zip File  \"" + bad + "\"");
    }
    EXPECT_EXIT(vekUnzipFile((dir / "not.zip").c_str(), (dir / "o").c_str()), ::testing::ExitedWithCode(255),
                "Error in vekUnzipFile: \nSystem Cmd Error when unzipping the Zip File  \".*not.zip\"");
}

TEST(FileArchive, UnsafeEntriesAreRefusedBeforeAnythingIsWritten) {
    ScratchDir dir;
    // Names are refused for any ".." component or a leading slash, not by where they end up:
    // "a/.." would lead back to the output directory itself and is refused all the same.
    const char *unsafe[] = {"../up.txt", "/abs.txt", "a/../../x.txt", "a/..", ".."};
    for (const char *name : unsafe) {
        SCOPED_TRACE(name);
        const std::string archive = dir / "evil.zip";
        // The acceptable entry comes first, so an extraction that checked names one by one while
        // writing would already have left first.txt behind when it met the second.
        writeZip(archive, {{"first.txt", "harmless"}, {name, "escaped"}});
        const std::string out = dir / "out";
        EXPECT_EQ(fatalOf([&] { vekUnzipFile(archive.c_str(), out.c_str()); }),
                  "vekUnzipFile: Zip File \"" + archive + "\" has an entry outside the output directory: \"" + name +
                      "\"");
        EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"evil.zip"}))
            << "nothing is extracted from a refused archive, and the output directory made for it goes too";
    }
}

// Only the methods the library writes are unpacked (bzip2 makes gigabytes of a few kilobytes): an
// entry compressed otherwise is refused, naming it and its method as the decoder names it, before
// anything is written.
TEST(FileArchive, EntriesCompressedByOtherMethodsAreRefusedBeforeAnythingIsWritten) {
    ScratchDir dir;
    const struct {
        unsigned method;
        const char *name;
    } methods[] = {{12, "bzip"}, {14, "lzma"}, {93, "zstd"}, {95, "xz"}, {9, "deflation-64-bit"}, {99, "aes"}};
    const std::string archive = dir / "packed.zip", out = dir / "out";
    // The output directory exists beforehand and holds a file of the caller's, so this time the
    // refusal must leave the directory and its content in place.
    mkdir(out.c_str(), 0777);
    writeFile(out + "/mine.txt", "the caller's");
    for (const auto &m : methods) {
        ZipEntry packed{"sub/packed.bin", std::string(64, 'x')};
        // Just the method number in the headers changes and the data stays 64 plain letters, so
        // the refusal has to come from the header, before any decoding is tried.
        packed.method = m.method;
        writeZip(archive, {{"first.txt", "stored"}, packed});
        EXPECT_EQ(fatalOf([&] { vekUnzipFile(archive.c_str(), out.c_str()); }),
                  "vekUnzipFile: Zip File \"" + archive + "\": entry \"sub/packed.bin\" is compressed with method \"" +
                      m.name + "\" (only stored and deflated entries are read)");
        EXPECT_EQ(treeOf(out), (std::set<std::string>{"mine.txt = the caller's"}));
    }
}

// An extraction that stops midway (here at an entry whose checksum does not match) takes back what
// it wrote: the files it extracted and the directories it made, the output directory included when
// it made it, but nothing of the caller's.
TEST(FileArchive, AnExtractionThatStopsRemovesWhatItExtracted) {
    ScratchDir dir;
    const std::string archive = dir / "damaged.zip";
    ZipEntry damaged{"z/last.txt", "checksum does not match"};
    damaged.badCrc = true;
    // The damaged entry is last, so all the others have been written when the checksum fails. They
    // cover a plain file, new nested directories, a new file beside the caller's, a file that
    // replaces the caller's, and an empty directory.
    writeZip(archive, {{"a.txt", "extracted"},
                       {"new/deep/b.txt", "in made directories"},
                       {"mine/c.txt", "beside the caller's file"},
                       {"mine/kept.txt", "replaces the caller's file"},
                       {"empty/", "", 040755},
                       damaged});
    const auto failed = [&](const std::string &into) {
        const std::string message = fatalOf([&] { vekUnzipFile(archive.c_str(), into.c_str()); });
        // rfind with position 0 tests for a prefix, as the decoder's own details may follow the
        // fixed part of the message.
        return message.rfind("vekUnzipFile: Zip File \"" + archive + "\": entry \"z/last.txt\": ZIP bad CRC", 0) == 0;
    };

    const std::string out = dir / "out";
    mkdir(out.c_str(), 0777);
    mkdir((out + "/mine").c_str(), 0777);
    writeFile(out + "/mine/own.txt", "the caller's");
    writeFile(out + "/mine/kept.txt", "the caller's, replaced before the error");
    writeFile(out + "/top.txt", "the caller's");
    EXPECT_TRUE(failed(out));
    // mine/kept.txt is gone: the extraction replaced it, and taking back what was extracted
    // removes the new file without bringing the old one back. The directory mine stays, because it
    // was there before.
    EXPECT_EQ(treeOf(out), (std::set<std::string>{"mine/", "mine/own.txt = the caller's", "top.txt = the caller's"}));

    // Output directories that did not exist are made for the extraction and go with it.
    const std::string fresh = dir / "made/for/it";
    // All three levels, made, made/for and made/for/it, have to go, which is why the listing below
    // shows no "made".
    EXPECT_TRUE(failed(fresh));
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"damaged.zip", "out"}));

    EXPECT_EXIT(vekUnzipFile(archive.c_str(), fresh.c_str()), ::testing::ExitedWithCode(255),
                "Error in vekUnzipFile: \nZip File \".*damaged.zip\": entry \"z/last.txt\": ZIP bad CRC");
    // The clean-up must be complete before the process exits, not left to a caller that would no
    // longer run.
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"damaged.zip", "out"}));
}

// An extraction that stops at an entry names the entry and the reason, libarchive's for data that
// does not decode, the file system's for a name the archive holds both as a file and as a folder;
// what was extracted before it is taken back.
TEST(FileArchive, AStoppedExtractionNamesTheEntryAndTheReason) {
    ScratchDir dir;
    ZipEntry badChecksum{"sub/crc.txt", "checksum does not match"};
    badChecksum.badCrc = true;
    ZipEntry notDeflate{"sub/deflated.bin", "these bytes are no deflate stream at all"};
    // Method 8 is deflate, which the reader accepts, so this entry passes the check of methods and
    // fails when its bytes are decoded.
    notDeflate.method = 8;
    ZipEntry encrypted{"sub/secret.txt", "encrypted with a password"};
    // Bit 0 of the flags marks an encrypted entry. The data itself is plain; the flag alone makes
    // the reader ask for a passphrase.
    encrypted.flags = 1;
    const struct {
        const char *what;
        std::vector<ZipEntry> entries;
        const char *entry;
        const char *reason; // a part of the reason
    } cases[] = {
        {"checksum", {{"first.txt", "extracted"}, badChecksum}, "sub/crc.txt", "CRC"},
        {"deflate data", {{"first.txt", "extracted"}, notDeflate}, "sub/deflated.bin", "ecompress"},
        {"encryption", {{"first.txt", "extracted"}, encrypted}, "sub/secret.txt", "Passphrase required"},
        {"file, then folder", {{"first.txt", "extracted"}, {"both", "a file"}, {"both/inner.txt", "in a folder"}},
         "both/inner.txt", "cannot make the folder \"both\": Not a directory"},
        {"folder, then file", {{"first.txt", "extracted"}, {"both/inner.txt", "in a folder"}, {"both", "a file"}},
         "both", "cannot replace \"both\": Is a directory"},
    };
    // out is not created here, so each case makes it and has to remove it again, or it would
    // appear in the listing at the end of the loop.
    const std::string archive = dir / "stops.zip", out = dir / "out";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        writeZip(archive, c.entries);
        const std::string message = fatalOf([&] { vekUnzipFile(archive.c_str(), out.c_str()); });
        const std::string named = "vekUnzipFile: Zip File \"" + archive + "\": entry \"" + c.entry + "\": ";
        EXPECT_EQ(message.rfind(named, 0), 0u) << message;
        // The search starts after the fixed part, so that a word in the path or the entry name
        // cannot pass for the reason.
        EXPECT_NE(message.find(c.reason, named.size()), std::string::npos) << message;
        EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"stops.zip"}) << "what it extracted is taken back";
    }
}

TEST(FileArchive, LinksAreNotRestoredAndExistingLinksAreNotFollowed) {
    ScratchDir dir;
    mkdir((dir / "outside").c_str(), 0777);
    writeFile(dir / "outside/victim", "untouched");
    const std::string out = dir / "out";
    mkdir(out.c_str(), 0777);
    writeFile(out + "/existing.txt", "old");
    // Links planted in the output directory before the archive is unpacked.
    ASSERT_EQ(symlink((dir / "outside").c_str(), (out + "/planted_dir").c_str()), 0);
    ASSERT_EQ(symlink((dir / "outside/victim").c_str(), (out + "/planted_file").c_str()), 0);

    const std::string archive = dir / "links.zip";
    // The first entry is a symbolic link to the outside directory, followed by a file below the
    // same name. As links are not restored, "link" becomes a real directory and x.txt stays inside
    // the output; with the link in place the file would have landed in outside.
    writeZip(archive, {
                          {"link", (dir / "outside").c_str(), 0120777},
                          {"link/x.txt", "in a real directory now"},
                          {"existing.txt", "new"},
                          {"planted_file", "replaces the link, not its target"},
                          {"./dot/./y.txt", "normalised"},
                          {"caf\xc3\xa9.txt", "utf-8 name", 0100644, 0x800},
                      });
    vekUnzipFile(archive.c_str(), out.c_str());
    EXPECT_EQ(readFile(dir / "outside/victim"), "untouched");
    // planted_dir is listed as a link: the extraction neither followed nor removed it, as no entry
    // used its name. planted_file is now a regular file, and its former target keeps its text, as
    // checked above.
    EXPECT_EQ(treeOf(out), (std::set<std::string>{"caf\xc3\xa9.txt = utf-8 name", "dot/", "dot/y.txt = normalised",
                                                  "existing.txt = new",
                                                  "link/", "link/x.txt = in a real directory now",
                                                  "planted_dir -> link",
                                                  "planted_file = replaces the link, not its target"}));

    // Here an entry needs the linked directory as its folder. Following the link would write
    // outside the output directory, so the extraction stops, and the listing below must show
    // victim alone.
    writeZip(archive, {{"planted_dir/escape.txt", "must not land outside"}});
    EXPECT_EQ(fatalOf([&] { vekUnzipFile(archive.c_str(), out.c_str()); }),
              "vekUnzipFile: Zip File \"" + archive +
                  "\": entry \"planted_dir/escape.txt\": cannot make the folder \"planted_dir\": Not a directory");
    EXPECT_EQ(listDir(dir / "outside"), (std::vector<std::string>{"victim"}));
}

} // namespace files
