/*
 * Exercises the directory functions on real trees built in scratch directories: loading, link
 * handling, removal, copying, creation, filtered listings, sorting and printing. A typical test
 * builds a tree with mkdirs, writeFile and link, runs one function, then compares the result with
 * a literal expectation. Loaded trees are checked as vectors where order matters and as sets of
 * root-relative paths where contents matter, while treeOf reads results back from disk. Failure
 * messages come through fatalOf and printed text through stdoutOf, both compared with exact
 * wording in most cases, so changing a message means changing its test.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "core/file_helpers.hpp"
#include "vekDir.h"
#include "vek_test.hpp"

namespace directories {

using vek::test::exists;
using vek::test::fatalOf;
using vek::test::readFile;
using vek::test::ScratchDir;
using vek::test::stdoutOf;
using vek::test::take;
using vek::test::treeOf;
using vek::test::writeFile;

namespace {

// Lets a unique_ptr own a loaded tree. vekDestroyDir wants the address of the pointer because it
// nulls it; here that is the by-value parameter d, so the null lands in a local copy and the
// unique_ptr is unaffected.
struct DirDeleter {
    void operator()(vekDir *d) const noexcept { vekDestroyDir(&d); }
};
using DirPtr = std::unique_ptr<vekDir, DirDeleter>;

// Keeps the stored order and the full paths, so a comparison against a vector also checks sorting.
// Only the files directly in d are listed, not those further down.
std::vector<std::string> filesOf(const vekDir *d) {
    std::vector<std::string> out;
    for (long i = 0; i < d->nfiles; i++) out.emplace_back(d->files[i]->path);
    return out;
}

std::vector<std::string> subdirsOf(const vekDir *d) {
    std::vector<std::string> out;
    for (long i = 0; i < d->nsubdirs; i++) out.emplace_back(d->subdirs[i]->path);
    return out;
}

// Every path of a loaded tree, relative to root: directories with a trailing '/'.
void collect(const vekDir *d, const std::string &root, std::set<std::string> *out) {
    // Cutting root.size() characters assumes root is a prefix of the stored path and ends in '/'.
    // With root "/t/x/", the path "/t/x/sub/c.png" becomes "sub/c.png". The same root is handed
    // down the recursion, so deeper entries stay relative to the top.
    for (long i = 0; i < d->nfiles; i++) out->insert(std::string(d->files[i]->path).substr(root.size()));
    for (long i = 0; i < d->nsubdirs; i++) {
        out->insert(std::string(d->subdirs[i]->path).substr(root.size()) + "/");
        collect(d->subdirs[i], root, out);
    }
}

// Meant for the root of a loaded tree, whose path ends in '/'. Subdirectory paths are stored
// without that slash, so passing one would leave a leading '/' on each result.
std::set<std::string> pathsOf(const vekDir *d) {
    std::set<std::string> out;
    collect(d, d->path, &out);
    return out;
}

// ASSERT_EQ needs a function returning void and on failure leaves this helper, not the calling
// test. The single quotes keep spaces in the path together, so p must not contain a single quote
// itself.
void mkdirs(const std::string &p) { ASSERT_EQ(system(("mkdir -p '" + p + "'").c_str()), 0); }

// The target is stored as given, and a relative one is resolved from the directory holding the
// link: "../b" placed at a/to_b leads to b beside a.
void link(const std::string &target, const std::string &at) { ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at; }

// A tree with hidden entries and nesting:
//   .hidden  a.png  b.png  sub/c.png  sub/deeper/d.txt  sub/deeper/.e
void makeSample(const ScratchDir &s) {
    mkdirs(s / "sub/deeper");
    // b.png is written before a.png so that creation order differs from the sorted order the tests
    // expect.
    writeFile(s / "b.png", "b");
    writeFile(s / "a.png", "a");
    writeFile(s / ".hidden", "h");
    writeFile(s / "sub/c.png", "c");
    writeFile(s / "sub/deeper/d.txt", "d");
    writeFile(s / "sub/deeper/.e", "e");
}

} // namespace

TEST(Dir, LoadDirOrderAndLevels) {
    ScratchDir s;
    makeSample(s);
    const std::string root = s.path() + "/";

    // Zero levels means no depth limit: the checks below reach sub/deeper. The path goes in
    // without a trailing '/' and is stored with one.
    DirPtr all(vekLoadDir(s.path().c_str(), 0));
    EXPECT_EQ(std::string(all->path), root);
    EXPECT_EQ(filesOf(all.get()), (std::vector<std::string>{root + ".hidden", root + "a.png", root + "b.png"}));
    EXPECT_EQ(subdirsOf(all.get()), (std::vector<std::string>{root + "sub"}));
    const vekDir *sub = all->subdirs[0];
    EXPECT_EQ(filesOf(sub), (std::vector<std::string>{root + "sub/c.png"}));
    EXPECT_EQ(subdirsOf(sub), (std::vector<std::string>{root + "sub/deeper"}));
    EXPECT_EQ(filesOf(sub->subdirs[0]), (std::vector<std::string>{root + "sub/deeper/.e", root + "sub/deeper/d.txt"}));
    // Listing entries carry their path only.
    const vekFile *f = all->files[1];
    EXPECT_EQ(f->label, 0);
    EXPECT_EQ(f->sample, 0);
    EXPECT_EQ(f->suffix, nullptr);
    EXPECT_EQ(f->status, 0);

    // levels counts the directory layers whose contents are read, the root being the first. A
    // directory just past the limit still appears as an entry: with 2, sub is read and sub/deeper
    // is listed, but .e and d.txt are not.
    struct Case {
        long levels;
        std::set<std::string> paths;
    } cases[] = {
        {1, {".hidden", "a.png", "b.png", "sub/"}}, // sub is there, but empty
        {2, {".hidden", "a.png", "b.png", "sub/", "sub/c.png", "sub/deeper/"}},
        {3, {".hidden", "a.png", "b.png", "sub/", "sub/c.png", "sub/deeper/", "sub/deeper/.e", "sub/deeper/d.txt"}},
    };
    for (const Case &c : cases) {
        DirPtr d(vekLoadDir(root.c_str(), c.levels)); // a trailing '/' is not doubled
        EXPECT_EQ(std::string(d->path), root);
        EXPECT_EQ(pathsOf(d.get()), c.paths) << c.levels;
    }
    // The sample tree is three layers deep, so the unlimited load must equal the load with 3
    // levels.
    EXPECT_EQ(pathsOf(all.get()), cases[2].paths);

    const std::string missing = s / "nope";
    EXPECT_EQ(fatalOf([&] { vekLoadDir(missing.c_str(), 0); }), "vekLoadDir: Pathname \"" + missing + "\" does not exist!");
    const std::string file = s / "a.png";
    EXPECT_EQ(fatalOf([&] { vekLoadDir(file.c_str(), 0); }), "vekLoadDir: Pathname \"" + file + "\" is a File");
    // EXPECT_EXIT runs the call in a child process, so the exit code can be checked without ending
    // the test program. 255 is what the parent sees after an exit status of -1.
    EXPECT_EXIT(vekLoadDir(missing.c_str(), 0), testing::ExitedWithCode(255), "does not exist!");
}

TEST(Dir, ListingFollowsLinksButNotCycles) {
    ScratchDir outside;
    writeFile(outside / "o.txt", "o");
    ScratchDir s;
    mkdirs(s / "a/inner");
    mkdirs(s / "b");
    writeFile(s / "a/x.txt", "x");
    writeFile(s / "b/y.txt", "y");
    link(outside.path(), s / "out");            // followed: listed as a directory
    link(outside / "o.txt", s / "file_link");   // a link to a file is a file
    link(s / "gone", s / "dangling");           // a dangling link is a file entry
    link(".", s / "self");                      // the root itself: a cycle
    link("../..", s / "a/inner/up");            // back to the root: a cycle
    link("../b", s / "a/to_b");                 // a sibling, no cycle
    link("../a", s / "b/to_a");                 // and back: a cycle only below a/to_b

    // 50 is deeper than this tree goes, so both loads must agree, with the cycles ended by
    // detection and not by the level limit.
    for (long levels : {0L, 50L}) {
        DirPtr d(vekLoadDir(s.path().c_str(), levels));
        // A link is dropped, entry included, when it leads to a directory already on the way down
        // to it. Under a/to_b, which is b, to_a would return to a, so only y.txt remains; under
        // b/to_a, which is a, to_b is dropped for the same reason. Reaching a directory twice by
        // separate routes is allowed, so x.txt shows up under both a and b/to_a.
        EXPECT_EQ(pathsOf(d.get()), (std::set<std::string>{
                                        "a/", "a/inner/", "a/x.txt", "a/to_b/", "a/to_b/y.txt", "b/", "b/y.txt",
                                        "b/to_a/", "b/to_a/x.txt", "b/to_a/inner/", "dangling", "file_link", "out/",
                                        "out/o.txt"}))
            << levels;
    }
}

TEST(Dir, RemoveDirLeavesWhatLinksPointTo) {
    ScratchDir outside;
    mkdirs(outside / "keep/deep");
    writeFile(outside / "keep/deep/k.txt", "k");
    writeFile(outside / "single.txt", "s");
    ScratchDir s;
    const std::string victim = s / "victim";
    mkdirs(victim + "/n1/n2/n3");
    writeFile(victim + "/.hidden", "h");
    writeFile(victim + "/n1/.h2", "h");
    writeFile(victim + "/n1/n2/n3/f", "f");
    mkdirs(victim + "/.hidden_dir");
    writeFile(victim + "/.hidden_dir/g", "g");
    link(outside / "keep", victim + "/n1/to_outside");
    link(outside / "single.txt", victim + "/to_file");
    link(victim + "/nothing", victim + "/dangling");
    // Resolves to n1, an ancestor of the link, so a removal that followed links would walk back
    // into the tree it is deleting.
    link("..", victim + "/n1/n2/cycle");

    // Snapshot taken before any removal; both later comparisons use it to show that neither a link
    // inside the tree nor a link as the root lets deletion reach its target.
    const std::set<std::string> before = treeOf(outside.path());
    vekRemoveDir(victim.c_str());
    EXPECT_FALSE(exists(victim));
    EXPECT_EQ(treeOf(outside.path()), before);
    EXPECT_EQ(readFile(outside / "keep/deep/k.txt"), "k");

    // A root that is itself a link to a directory: the link goes, the directory stays.
    link(outside / "keep", s / "root_link");
    vekRemoveDir((s / "root_link").c_str());
    EXPECT_FALSE(exists(s / "root_link"));
    EXPECT_EQ(treeOf(outside.path()), before);

    // A path with nothing at it and a null path both return normally, while a regular file gives a
    // warning on stdout and is kept.
    vekRemoveDir((s / "never_there").c_str());
    vekRemoveDir(nullptr);
    const std::string file = s / "plain.txt";
    writeFile(file, "p");
    EXPECT_EQ(stdoutOf([&] { vekRemoveDir(file.c_str()); }),
              "\nWarning in vekRemoveDir: \nThe directory \"" + file + "\" is a FILE... Nothing to do\n");
    EXPECT_EQ(readFile(file), "p");
}

TEST(Dir, CopyDirFromDisk) {
    ScratchDir outside;
    writeFile(outside / "o.txt", "o");
    ScratchDir s;
    const std::string src = s / "src";
    mkdirs(src + "/n1/n2");
    mkdirs(src + "/empty");
    writeFile(src + "/.hidden", "h");
    writeFile(src + "/top.txt", "t");
    // The explicit length of 3 is needed because the content begins with a zero byte, which would
    // otherwise end the string at once. It shows that copying is not text based.
    writeFile(src + "/n1/n2/deep.bin", std::string("\0\1\2", 3));
    link(outside.path(), src + "/n1/linked");
    link("../..", src + "/n1/n2/cycle");

    // treeOf gives files as "path = content", directories with a trailing '/' and links as "path
    // -> link". The entry "n1/linked/" therefore demands a real directory in the copy, filled with
    // the target's files.
    const std::set<std::string> expected = {".hidden = h",  "empty/", "n1/", "n1/linked/", "n1/linked/o.txt = o",
                                            "n1/n2/", "n1/n2/deep.bin = " + std::string("\0\1\2", 3), "top.txt = t"};
    // A new target gets the tree's content; links are followed, the cycle left out.
    vekCopyDirFromDisk(src.c_str(), (s / "new/copy").c_str());
    EXPECT_EQ(treeOf(s / "new/copy"), expected);
    // An existing target receives the tree under the source's own name, also given with a '/'.
    mkdirs(s / "existing");
    // With the trailing '/', the name taken from the source must still be "src" and not the empty
    // text after the last slash.
    vekCopyDirFromDisk((src + "/").c_str(), (s / "existing").c_str());
    // Builds the expectation from the first copy: the src/ directory itself plus each earlier
    // entry prefixed with it, so ".hidden = h" becomes "src/.hidden = h".
    EXPECT_EQ(treeOf(s / "existing"), [&] {
        std::set<std::string> under{"src/"};
        for (const std::string &e : expected) under.insert("src/" + e);
        return under;
    }());
    // The file toolbox copies a directory the same way.
    vekCopyFromDisk(src.c_str(), (s / "via_copy").c_str());
    EXPECT_EQ(treeOf(s / "via_copy"), expected);
    EXPECT_EQ(treeOf(src).count("n1/n2/cycle -> link"), 1u) << "the source is left as it was";
}

// Ordinary content that is not a readable file never ends the copy: a link to nothing is copied as
// the same link, a pipe is skipped with a warning (reading it would wait forever).
TEST(Dir, CopyDirKeepsDanglingLinksAndSkipsPipes) {
    ScratchDir s;
    const std::string src = s / "src";
    mkdirs(src + "/sub");
    writeFile(src + "/a.txt", "a");
    link("missing/target", src + "/sub/dangling");
    ASSERT_EQ(mkfifo((src + "/pipe").c_str(), 0600), 0);
    std::string printed = stdoutOf([&] { vekCopyDirFromDisk(src.c_str(), (s / "copy").c_str()); });
    EXPECT_NE(printed.find("pipe\" is neither a regular file nor a directory... Not copied"), std::string::npos)
        << printed;
    EXPECT_EQ(treeOf(s / "copy"), (std::set<std::string>{"a.txt = a", "sub/", "sub/dangling -> link"}));
    char text[64] = {};
    // readlink returns the length and adds no terminator. "missing/target" has 14 characters, and
    // the zeroed buffer with one byte held back keeps text a valid C string for the next check.
    ASSERT_EQ(readlink((s / "copy/sub/dangling").c_str(), text, sizeof text - 1), 14);
    EXPECT_STREQ(text, "missing/target");
    // A copy into a tree that already holds the link replaces it, as a copied file replaces a file.
    for (int i = 0; i < 2; i++) stdoutOf([&] { vekCopyDirFromDisk(src.c_str(), (s / "copy").c_str()); });
    EXPECT_EQ(treeOf(s / "copy/src"), (std::set<std::string>{"a.txt = a", "sub/", "sub/dangling -> link"}));
}

TEST(Dir, MakeDirExistsAndParent) {
    ScratchDir s;
    const std::string nested = s / "a/b/c";
    vekMakeDir(nested.c_str());
    // The path is built from a printf-style format and its arguments, which is why the calls below
    // pass ready paths through "%s" and not as the format itself.
    EXPECT_TRUE(vekDirExists("%s/a/b/%s", s.path().c_str(), "c"));
    vekMakeDir(nested.c_str()); // nothing happens for an existing directory
    writeFile(s / "f", "x");
    EXPECT_FALSE(vekDirExists("%s", (s / "f").c_str()));
    EXPECT_FALSE(vekDirExists("%s", (s / "none").c_str()));
    link(s / "a", s / "alink");
    EXPECT_TRUE(vekDirExists("%s", (s / "alink").c_str()));
    // f is a regular file, so no directory can be created beneath it.
    const std::string through_file = s / "f/sub";
    EXPECT_EQ(fatalOf([&] { vekMakeDir(through_file.c_str()); }),
              "vekMakeDir: Problem to create the directory: " + through_file);

    struct Case {
        const char *path, *parent;
    } cases[] = {{"a/b", "a"}, {"b", "."}, {"a/b/", "a/b"}, {"/x/y/img.png", "/x/y"}, {"/a", ""}, {"", "."}};
    for (const Case &c : cases) EXPECT_EQ(take(vekParentDir(c.path)), c.parent) << c.path;
}

TEST(Dir, SuffixAndRegexListings) {
    ScratchDir s;
    writeFile(s / "000003_000012_left.png", "1");
    writeFile(s / "b.png", "2");
    writeFile(s / "a.PNG", "3");
    writeFile(s / "12.png", "4");
    mkdirs(s / "dir.png"); // a directory is never a file entry
    writeFile(s / "dir.png/inner.png", "5");
    const std::string root = s.path() + "/";

    DirPtr png(vekLoadFilesFromDirBySuffix(s.path().c_str(), ".png"));
    EXPECT_EQ(std::string(png->path), root);
    // Suffix matching is case-sensitive, which leaves out a.PNG, and the directory dir.png is not
    // listed despite its matching name.
    EXPECT_EQ(filesOf(png.get()), (std::vector<std::string>{root + "000003_000012_left.png", root + "12.png",
                                                            root + "b.png"}));
    EXPECT_EQ(png->nsubdirs, 0);
    // Unlike vekLoadDir, this loader fills in the fields from the name: 000003_000012_left.png
    // splits at the underscores into label 3, sample 12 and suffix "left", with leading zeros
    // dropped.
    EXPECT_EQ(png->files[0]->label, 3);
    EXPECT_EQ(png->files[0]->sample, 12);
    EXPECT_STREQ(png->files[0]->suffix, "left");
    EXPECT_EQ(png->files[0]->status, 4);
    const std::string missing = s / "nope";
    EXPECT_EQ(fatalOf([&] { vekLoadFilesFromDirBySuffix(missing.c_str(), ".png"); }),
              "vekLoadFilesFromDirBySuffix: Pathname \"" + missing + "\" does not exist!");
    EXPECT_EQ(fatalOf([&] { vekLoadFilesFromDirBySuffix((s / "b.png").c_str(), ".png"); }),
              "vekLoadFilesFromDirBySuffix: Pathname \"" + (s / "b.png") + "\" is a File");

    // The pattern is matched against the file name, not the whole path, or the leading ^ would
    // reject both hits. In 000003_000012_left.png the character class takes everything through the
    // second underscore, and "left" is optional, so 12.png matches too.
    DirPtr numbered(vekLoadFilesFromDirByRegex(s.path().c_str(), "^[0-9_]+(left)?\\.png$"));
    EXPECT_EQ(filesOf(numbered.get()), (std::vector<std::string>{root + "000003_000012_left.png", root + "12.png"}));
    // The regex filters files but not directories: dir.png is kept as a subdirectory and descended
    // into, and ends up empty because inner.png does not match.
    EXPECT_EQ(subdirsOf(numbered.get()), (std::vector<std::string>{root + "dir.png"}));
    EXPECT_EQ(numbered->subdirs[0]->nfiles, 0);
    EXPECT_EQ(fatalOf([&] { vekLoadFilesFromDirByRegex(nullptr, "x"); }),
              "vekLoadFilesFromDirByRegex: Dir's Pathname is NULL");
    EXPECT_EQ(fatalOf([&] { vekLoadFilesFromDirByRegex(s.path().c_str(), nullptr); }),
              "vekLoadFilesFromDirByRegex: Regex is NULL");
}

TEST(Dir, LabelsSortAndPrinting) {
    ScratchDir s;
    mkdirs(s / "s/t");
    writeFile(s / "2_1_x.png", "");
    writeFile(s / "10_4.png", "");
    writeFile(s / "s/c.png", "");
    const std::string root = s.path() + "/";
    DirPtr d(vekLoadDir(s.path().c_str(), 0));

    vekIntArray *labels = vekImageLabels(d.get());
    // One label per file directly in the root, so s/c.png is not counted. The assertion stops the
    // test before two values are read from a shorter array.
    ASSERT_EQ(labels->n, 2);
    EXPECT_EQ(std::vector<int>(labels->val, labels->val + 2), (std::vector<int>{10, 2})); // "10_4" < "2_1_x"
    vekDestroyIntArray(&labels);

    // Undoes the order left by loading so that vekSortDir has something to put right.
    std::swap(d->files[0], d->files[1]);
    vekSortDir(d.get());
    EXPECT_EQ(filesOf(d.get()), (std::vector<std::string>{root + "10_4.png", root + "2_1_x.png"}));

    // These counts cover the root's direct entries, whereas the tree printout below totals all
    // levels: 2 directories and 3 files.
    EXPECT_EQ(stdoutOf([&] { vekPrintDirInfo(d.get()); }),
              "Pathname: " + root + "\nNum of Files: 2\nNum of Subdirs: 1\n");
    EXPECT_EQ(stdoutOf([] { vekPrintDirInfo(nullptr); }), "");
    // Directories are printed before files at each level, in blue through the escape codes. The
    // corner mark goes to the last entry of a level; s and t get the branch mark because files
    // follow them, and the vertical bar under s continues the root's line.
    EXPECT_EQ(stdoutOf([&] { vekPrintDirAsTree(d.get()); }),
              "\33[34m\n" + root + "\n\33[0m"
              "\u251c\u2500\u2500 \33[34ms\n\33[0m"
              "\u2502   \u251c\u2500\u2500 \33[34mt\n\33[0m"
              "\u2502   \u2514\u2500\u2500 c.png\n"
              "\u251c\u2500\u2500 10_4.png\n"
              "\u2514\u2500\u2500 2_1_x.png\n"
              "\n2 sub-directorie(s), 3 file(s)\n\n");

    DirPtr bare(vekLoadDir((s / "s").c_str(), 0));
    // Prints a subtree still owned by bare. Its heading has no trailing '/', as only a loaded root
    // carries one, and an empty directory goes straight to the totals.
    EXPECT_EQ(stdoutOf([&] { vekPrintDirAsTree(bare->subdirs[0]); }),
              "\33[34m\n" + root + "s/t\n\33[0m\n0 sub-directorie(s), 0 file(s)\n\n");

    // A raw pointer is used here because the test must see it set to null. Destroying again
    // through the nulled pointer, or passing a null address, must do nothing.
    vekDir *gone = vekLoadDir(s.path().c_str(), 0);
    vekDestroyDir(&gone);
    EXPECT_EQ(gone, nullptr);
    vekDestroyDir(&gone);
    vekDestroyDir(nullptr);
}

} // namespace directories
