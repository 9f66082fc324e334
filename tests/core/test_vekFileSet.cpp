/*
 * Exercises file sets: ordered arrays of file entries, each holding a path and the label, sample
 * and suffix parsed from its name. Sets are built from directories, CSV lists or literal paths,
 * passed through one operation, and mostly compared as plain vectors by way of pathsOf and
 * labelsOf. A SetPtr owns nearly every set, while int arrays, CSVs and dictionaries are raw
 * pointers that must be released by hand. Refusals are checked by exact message through fatalOf,
 * or through EXPECT_EXIT where the exit code matters too. Tests that need real files create them
 * in a ScratchDir.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/file_helpers.hpp"
#include "vekFileSet.h"
#include "vek_test.hpp"

namespace file_sets {

using vek::test::exists;
using vek::test::fatalOf;
using vek::test::readFile;
using vek::test::ScratchDir;
using vek::test::writeFile;

namespace {

// The destroy function takes the address of a pointer so that it can null it. Here that pointer is
// the by-value parameter, so only the local copy is cleared. unique_ptr does not call the deleter
// on null, so loaders or copies that return null are fine in a SetPtr.
struct SetDeleter {
    void operator()(vekFileSet *s) const noexcept { vekDestroyFileSet(&s); }
};
using SetPtr = std::unique_ptr<vekFileSet, SetDeleter>;

// Dereferences each slot without a check, so it suits only sets whose slots are all filled, not
// one fresh from vekCreateFileSet with n above 0.
std::vector<std::string> pathsOf(const vekFileSet *s) {
    std::vector<std::string> out;
    for (long i = 0; i < s->n; i++) out.emplace_back(s->files[i]->path);
    return out;
}

std::vector<int> labelsOf(const vekFileSet *s) {
    std::vector<int> out;
    for (long i = 0; i < s->n; i++) out.push_back(s->files[i]->label);
    return out;
}

// Takes ownership of the array: the values are copied out first, then the array is destroyed, so a
// caller can pass a fresh result straight in and must not use it afterwards.
std::vector<int> valuesOf(vekIntArray *a) {
    std::vector<int> v(a->val, a->val + a->n);
    vekDestroyIntArray(&a);
    return v;
}

// The single quotes keep a path with spaces in one piece, and -p creates missing parents.
// ASSERT_EQ needs a void function, and on failure it returns from this helper only, so the calling
// test carries on.
void mkdirs(const std::string &p) { ASSERT_EQ(system(("mkdir -p '" + p + "'").c_str()), 0); }

// Sets HOME for the lifetime of the object.
class HomeAs {
  public:
    explicit HomeAs(const std::string &home) {
        const char *old = std::getenv("HOME");
        had_ = old != nullptr;
        // The old value is copied into a string before setenv runs, because the pointer from
        // getenv may no longer be valid once the variable changes.
        if (had_) saved_ = old;
        setenv("HOME", home.c_str(), 1);
    }
    ~HomeAs() {
        if (had_) {
            setenv("HOME", saved_.c_str(), 1);
        } else {
            // A HOME that was unset has to become unset again; restoring it as an empty string
            // would be a different environment for later tests.
            unsetenv("HOME");
        }
    }

  private:
    bool had_;
    std::string saved_;
};

} // namespace

TEST(FileSet, FromDirInTreeOrder) {
    ScratchDir s;
    // Two levels of subdirectory are needed to tell a depth limit of 1, a limit of 2 and the value
    // 0 apart.
    mkdirs(s / "sub/deeper");
    writeFile(s / "b.png", "");
    writeFile(s / "a.png", "");
    writeFile(s / "sub/c.png", "");
    writeFile(s / "sub/000002_000007_eye.png", "");
    writeFile(s / "sub/deeper/d.jpg", "");
    writeFile(s / "z.png", "");
    const std::string r = s.path() + "/";

    // Depth 0 sets no limit here: the listing reaches sub/deeper/d.jpg, two directories down.
    SetPtr all(vekLoadFileSetFromDir(s.path().c_str(), 0));
    // A directory's own files come before any file of its subdirectories.
    EXPECT_EQ(pathsOf(all.get()), (std::vector<std::string>{r + "a.png", r + "b.png", r + "z.png",
                                                            r + "sub/000002_000007_eye.png", r + "sub/c.png",
                                                            r + "sub/deeper/d.jpg"}));
    // Index 3 is 000002_000007_eye.png, which splits into label 2, sample 7 and suffix "eye". The
    // other names do not have that form and get label 0.
    EXPECT_EQ(labelsOf(all.get()), (std::vector<int>{0, 0, 0, 2, 0, 0}));
    EXPECT_EQ(all->files[3]->sample, 7);
    EXPECT_STREQ(all->files[3]->suffix, "eye");
    EXPECT_EQ(all->files[0]->status, 4);

    // Depth 1 stops at the directory's own files, so nothing under sub appears.
    SetPtr top(vekLoadFileSetFromDir(s.path().c_str(), 1));
    EXPECT_EQ(pathsOf(top.get()), (std::vector<std::string>{r + "a.png", r + "b.png", r + "z.png"}));

    // Depth 2 takes in the files of sub but not those of sub/deeper. d.jpg would be dropped by its
    // suffix as well.
    SetPtr png(vekLoadFileSetFromDirBySuffix(s.path().c_str(), ".png", 2));
    EXPECT_EQ(pathsOf(png.get()), (std::vector<std::string>{r + "a.png", r + "b.png", r + "z.png",
                                                            r + "sub/000002_000007_eye.png", r + "sub/c.png"}));
    SetPtr upper(vekLoadFileSetFromDirBySuffix(s.path().c_str(), ".PNG", 0));
    EXPECT_EQ(upper->n, 0) << "suffixes are case-sensitive";

    // The pattern is anchored at the start yet matches a file inside sub, so it is applied to the
    // file name and not to the whole path. c.png has no leading digits and is left out.
    SetPtr by_regex(vekLoadFileSetFromDirByRegex((s / "sub").c_str(), "^[0-9]+_", true));
    EXPECT_EQ(pathsOf(by_regex.get()), (std::vector<std::string>{r + "sub/000002_000007_eye.png"}));
    EXPECT_EQ(by_regex->files[0]->label, 0) << "regex listings are plain copies";
    EXPECT_EQ(by_regex->files[0]->suffix, nullptr);
    EXPECT_EQ(by_regex->files[0]->status, 0);

    // The messages are compared character for character, including the function name at the front.
    // A missing directory is reported by the suffix and regex loaders under the name of a common
    // reader, while null arguments to the regex loader are reported under another name.
    const std::string missing = s / "none";
    EXPECT_EQ(fatalOf([&] { vekLoadFileSetFromDir(missing.c_str(), 0); }),
              "vekLoadFileSetFromDir: Directory \"" + missing + "\" does not exist");
    EXPECT_EQ(fatalOf([&] { vekLoadFileSetFromDir(nullptr, 0); }), "vekLoadFileSetFromDir: Directory \"(null)\" is NULL");
    EXPECT_EQ(fatalOf([&] { vekLoadFileSetFromDirBySuffix(missing.c_str(), ".png", 0); }),
              "vekReadFilesFromdDirectory: Directory \"" + missing + "\" does not exist");
    EXPECT_EQ(fatalOf([&] { vekLoadFileSetFromDirByRegex(missing.c_str(), "x", false); }),
              "vekReadFilesFromdDirectory: Directory \"" + missing + "\" does not exist");
    EXPECT_EQ(fatalOf([&] { vekLoadFileSetFromDirByRegex(nullptr, "x", false); }),
              "vekLoadFilesFromDirByRegex: Dir's pathname is NULL");
    EXPECT_EQ(fatalOf([&] { vekLoadFileSetFromDirByRegex(s.path().c_str(), nullptr, false); }),
              "vekLoadFilesFromDirByRegex: Regex is NULL");
}

TEST(FileSet, FromCSVList) {
    ScratchDir s;
    HomeAs home("/home/tester");
    // The upper-case extension is deliberate input: the CSV check accepts ".CSV", unlike the
    // suffix filter, which tells ".png" from ".PNG".
    const std::string list = s / "list.CSV";
    // Two rows of two cells with CRLF endings. The second row starts with a comma, so its first
    // cell is empty and lands at entry 1 * 2 + 0 = 2; the carriage returns must not end up in the
    // paths.
    writeFile(list, "b/2.png,~/x.png\r\n,a/1.png\r\n");
    SetPtr set(vekLoadFileSetFromDirOrCSV(list.c_str(), 0, false));
    // Cell (r, c) is entry r * ncols + c; '~' is HOME; an empty cell is an empty path.
    EXPECT_EQ(pathsOf(set.get()), (std::vector<std::string>{"b/2.png", "/home/tester/x.png", "", "a/1.png"}));
    // Sorting works on the expanded paths: "/home/tester/x.png" comes before "a/1.png", whereas an
    // unexpanded "~" would sort after the letters. The empty path comes first.
    SetPtr sorted(vekLoadFileSetFromCSV(list.c_str(), true));
    EXPECT_EQ(pathsOf(sorted.get()), (std::vector<std::string>{"", "/home/tester/x.png", "a/1.png", "b/2.png"}));

    // A header line is not part of the list.
    writeFile(s / "with_header.csv", "image,label\n1_5_a.png,1\n");
    // Each cell of a data row becomes an entry, whatever its column means, so the "1" under
    // "label" turns into a path of its own. The label 1 and sample 5 of the first entry come from
    // its name, 1_5_a.png.
    SetPtr headed(vekLoadFileSetFromCSV((s / "with_header.csv").c_str(), false));
    EXPECT_EQ(pathsOf(headed.get()), (std::vector<std::string>{"1_5_a.png", "1"}));
    EXPECT_EQ(headed->files[0]->label, 1);
    EXPECT_EQ(headed->files[0]->sample, 5);

    // Round trip through the one-column form.
    vekWriteFileSetAsCSV(sorted.get(), "%s/%s", s.path().c_str(), "out.csv");
    // The empty path is written as a blank line, and reading the file back must keep that line as
    // an entry, or the set would shrink from four files to three. The home path is stored in its
    // expanded form.
    EXPECT_EQ(readFile(s / "out.csv"), "\n/home/tester/x.png\na/1.png\nb/2.png\n");
    SetPtr back(vekLoadFileSetFromCSV((s / "out.csv").c_str(), false));
    EXPECT_EQ(pathsOf(back.get()), pathsOf(sorted.get()));
    // The parent directory does not exist, so opening the file fails and the system's error text
    // is appended to the message.
    const std::string unwritable = s / "missing/out.csv";
    EXPECT_EQ(fatalOf([&] { vekWriteFileSetAsCSV(sorted.get(), "%s", unwritable.c_str()); }),
              "vekWriteCSV: Unable to open file " + unwritable + " for writing!: No such file or directory");

    // One row per file in set order and a single column, with no header. The CSV belongs to the
    // caller and is destroyed below.
    vekCSV *csv = vekFileSetToCSV(sorted.get());
    EXPECT_EQ(csv->nrows, 4);
    EXPECT_EQ(csv->ncols, 1);
    EXPECT_EQ(csv->header, nullptr);
    EXPECT_STREQ(csv->data[3][0], "b/2.png");
    vekDestroyCSV(&csv);

    mkdirs(s / "d");
    writeFile(s / "d/f.png", "");
    // A listed directory is refused by the file entry's own check, from whichever worker meets it.
    writeFile(s / "dirs.csv", (s / "d") + "\n");
    // EXPECT_EXIT runs the call in a child process and matches its stderr against a regex, so the
    // check holds whichever thread ends the process. The ".*" stands for the scratch directory's
    // path.
    EXPECT_EXIT(vekLoadFileSetFromCSV((s / "dirs.csv").c_str(), false), testing::ExitedWithCode(255),
                "Error in vekCreateFile: \nPathname \".*/d\" is a directory");
    SetPtr from_dir(vekLoadFileSetFromDirOrCSV((s / "d").c_str(), 0, true));
    EXPECT_EQ(pathsOf(from_dir.get()), (std::vector<std::string>{s / "d/f.png"}));
    // Each path fails one half of the test: list.txt is written and exists but has the wrong
    // extension, while absent.csv has the right extension but is never created. Both give the same
    // message.
    for (const std::string &bad : {s / "list.txt", s / "absent.csv"}) {
        if (bad.ends_with(".txt")) writeFile(bad, "a.png\n");
        EXPECT_EQ(fatalOf([&] { vekLoadFileSetFromDirOrCSV(bad.c_str(), 0, false); }),
                  "vekLoadFileSetFromDirOrCSV: Invalid File Entry: " + bad +
                      "\nIt is neither a directory nor a CSV file");
    }
}

TEST(FileSet, ConstructionCopyAndMerge) {
    // Creation sets n but leaves the slots null, so the caller has to fill them; destroying a set
    // with null slots must also work, as happens here at the end of the test.
    SetPtr empty(vekCreateFileSet(3));
    ASSERT_EQ(empty->n, 3);
    for (long i = 0; i < 3; i++) EXPECT_EQ(empty->files[i], nullptr);

    // The first argument is the number of paths that follow and has to agree with them. Parsing
    // looks at the base name only, so "x/2_3.png" gets label 2.
    SetPtr a(vekInitFileSet(2, "1_1_a.png", "x/2_3.png"));
    EXPECT_EQ(pathsOf(a.get()), (std::vector<std::string>{"1_1_a.png", "x/2_3.png"}));
    EXPECT_EQ(labelsOf(a.get()), (std::vector<int>{1, 2}));
    SetPtr b(vekInitFileSet(1, "c.png"));

    SetPtr copy(vekCopyFileSet(a.get()));
    EXPECT_EQ(pathsOf(copy.get()), pathsOf(a.get()));
    // Distinct entry pointers show a deep copy, so both sets can be destroyed independently. The
    // parsed fields are carried over along with the path.
    EXPECT_NE(copy->files[0], a->files[0]);
    EXPECT_STREQ(copy->files[0]->suffix, "a");
    EXPECT_EQ(vekCopyFileSet(nullptr), nullptr);

    SetPtr merged(vekMergeFileSet(a.get(), b.get()));
    EXPECT_EQ(pathsOf(merged.get()), (std::vector<std::string>{"1_1_a.png", "x/2_3.png", "c.png"}));
    EXPECT_EQ(fatalOf([&] { vekMergeFileSet(nullptr, b.get()); }), "vekMergeFileSet: File Set 1 is NULL");
    EXPECT_EQ(fatalOf([&] { vekMergeFileSet(a.get(), nullptr); }), "vekMergeFileSet: File Set 2 is NULL");

    // A raw pointer is used because the test needs to see it nulled. The later calls cover
    // destroying it a second time and passing no address at all; both must do nothing.
    vekFileSet *gone = vekInitFileSet(1, "q");
    vekDestroyFileSet(&gone);
    EXPECT_EQ(gone, nullptr);
    vekDestroyFileSet(&gone);
    vekDestroyFileSet(nullptr);
}

TEST(FileSet, Filters) {
    // Files are paired by base name without directory or extension, and ".nii.gz" is removed as a
    // whole: img/0002.nii.gz pairs with gt/0002.png. The result follows the order of the images,
    // not that of the references.
    SetPtr images(vekInitFileSet(3, "img/0001.png", "img/0002.nii.gz", "img/0003.png"));
    SetPtr refs(vekInitFileSet(4, "gt/0003.pgm", "gt/0001.pgm", "gt/0002.png", "gt2/0001.png"));
    SetPtr paired(vekFilterFileSetByFilename(images.get(), refs.get()));
    // The last match in the reference order wins.
    EXPECT_EQ(pathsOf(paired.get()), (std::vector<std::string>{"gt2/0001.png", "gt/0002.png", "gt/0003.pgm"}));
    // The first image finds its partner here, so the failure arises at the second one, 0002, which
    // the message names.
    SetPtr short_refs(vekInitFileSet(1, "gt/0001.pgm"));
    EXPECT_EQ(fatalOf([&] { vekFilterFileSetByFilename(images.get(), short_refs.get()); }),
              "vekBuildLabelSetFromImageSet: Not found the corresponding Label Image for the Image \"img/0002.nii.gz\"");

    // Indexes may repeat and come in any order: 2, 0, 2 gives the third file, the first, then the
    // third again.
    vekIntArray *idx = vekCreateIntArray(3);
    idx->val[0] = 2;
    idx->val[1] = 0;
    idx->val[2] = 2;
    SetPtr picked(vekFilterFileSetByIndexes(images.get(), idx));
    EXPECT_EQ(pathsOf(picked.get()), (std::vector<std::string>{"img/0003.png", "img/0001.png", "img/0003.png"}));
    // With three files the valid indexes are 0 to 2, so 3 is the first value past the end and -1
    // the first below. The bad value sits between two good ones, and the message reports the value
    // rather than its position.
    for (int bad : {3, -1}) {
        idx->val[1] = bad;
        EXPECT_EQ(fatalOf([&] { vekFilterFileSetByIndexes(images.get(), idx); }),
                  "vekFilterFileSetByIndexes: Invalid index " + std::to_string(bad) + " for a file set of 3 files");
    }
    vekDestroyIntArray(&idx);
}

TEST(FileSet, SearchesAndLabels) {
    // The two searches return the first matching index, or -1. Label 3 is first found at 1, but
    // with sample 5 at 2; label 3 with sample 9 finds the label and still gives -1 for the pair.
    // The unparsed e/plain.png answers to label 0, sample 0.
    SetPtr set(vekInitFileSet(5, "d/1_1_a.png", "d/3_2.png", "d/3_5_b.png", "e/plain.png", "f/1_9.jpg"));
    struct Case {
        int label, sample;
        long by_label, by_both;
    } cases[] = {{1, 1, 0, 0}, {3, 5, 1, 2}, {1, 9, 0, 4}, {0, 0, 3, 3}, {2, 1, -1, -1}, {3, 9, 1, -1}};
    for (const Case &c : cases) {
        EXPECT_EQ(vekFindFileByLabel(set.get(), c.label), c.by_label) << c.label;
        EXPECT_EQ(vekFindFileByLabelAndSample(set.get(), c.label, c.sample), c.by_both) << c.label << "_" << c.sample;
    }
    // The given suffix is taken off the file names before comparing. With a null suffix the whole
    // base name has to match, and with ".png" the file 1_9.jpg is not found as "1_9".
    EXPECT_EQ(vekFindFileByBasename(set.get(), "3_2", ".png"), 1);
    EXPECT_EQ(vekFindFileByBasename(set.get(), "1_9.jpg", nullptr), 4);
    EXPECT_EQ(vekFindFileByBasename(set.get(), "1_9", ".png"), -1);
    // An empty set is valid input for searches: the answer is "not found" or zero, not a fatal
    // error.
    SetPtr none(vekCreateFileSet(0));
    EXPECT_EQ(vekFindFileByLabel(none.get(), 0), -1);
    EXPECT_EQ(vekFindFileByLabelAndSample(none.get(), 0, 0), -1);
    EXPECT_EQ(vekFileSetLabelsNumber(none.get()), 0);

    // One label per file in set order, with duplicates kept.
    EXPECT_EQ(valuesOf(vekFileSetLabels(set.get())), (std::vector<int>{1, 3, 3, 0, 1}));
    // The labels 1, 3 and 3 have only two distinct values but the expected result is 3, so do not
    // treat this as a count of distinct labels.
    SetPtr three(vekInitFileSet(3, "1_1.png", "3_1.png", "3_2.png"));
    EXPECT_EQ(vekFileSetLabelsNumber(three.get()), 3);
    // The result is indexed by label and runs to the highest one: 3 gives four counters. Labels 1
    // and 3 occur twice each. Counter 0 stays 0 although e/plain.png has label 0, so files without
    // a label are not counted.
    EXPECT_EQ(valuesOf(vekCountSamplesPerClassFileSet(set.get())), (std::vector<int>{0, 2, 0, 2}));
}

TEST(FileSet, ReparsingUpdatesTheSet) {
    // Stored labels that disagree with the names: the counters are sized by the parsed labels.
    SetPtr set(vekInitFileSet(4, "7_1_a.png", "7_2.png", "2_1.png", "free.png"));
    // The highest stored label is now 4, while the names go up to 7. Counters sized from the
    // stored values would have five slots and no room for index 7.
    set->files[0]->label = 0;
    set->files[1]->label = 1;
    set->files[3]->label = 4; // not from a name: kept and counted
    // Eight counters cover labels 0 to 7: one file for 2, one for 4 and two for 7.
    EXPECT_EQ(valuesOf(vekCountSamplesPerClassFileSet(set.get())), (std::vector<int>{0, 0, 1, 0, 1, 0, 0, 2}));
    // Counting changes the set as a side effect: entries whose names carry a label get it back,
    // and free.png keeps its assigned 4.
    EXPECT_EQ(labelsOf(set.get()), (std::vector<int>{7, 7, 2, 4}));

    // A stale label of 5 must not hide 2_1.png from a search for class 2; extraction parses the
    // names again first and leaves the corrected label in the source set.
    set->files[2]->label = 5;
    SetPtr twos(vekExtractClassFileset(set.get(), 2));
    EXPECT_EQ(pathsOf(twos.get()), (std::vector<std::string>{"2_1.png"}));
    EXPECT_EQ(set->files[2]->label, 2);
    SetPtr sevens(vekExtractClassFileset(set.get(), 7));
    EXPECT_EQ(pathsOf(sevens.get()), (std::vector<std::string>{"7_1_a.png", "7_2.png"}));
    EXPECT_EQ(fatalOf([&] { vekExtractClassFileset(set.get(), 9); }),
              "vekExtractClassFileset: There are no samples from the selected class in the fileset");
    // An empty set ends in the same refusal as a class with no files, since neither yields a
    // sample.
    SetPtr none(vekCreateFileSet(0));
    EXPECT_EQ(fatalOf([&] { vekExtractClassFileset(none.get(), 0); }),
              "vekExtractClassFileset: There are no samples from the selected class in the fileset");
}

TEST(FileSet, SortRemoveAndValidate) {
    ScratchDir s;
    // The contents are just "x", so validation cannot depend on the files holding real image data.
    for (const char *name : {"b.png", "a.jpg", "c.nii.gz", "notes.txt"}) writeFile(s / name, "x");
    SetPtr set(vekInitFileSet(3, (s / "c.nii.gz").c_str(), (s / "b.png").c_str(), (s / "a.jpg").c_str()));
    vekSortFileSet(set.get());
    EXPECT_EQ(pathsOf(set.get()), (std::vector<std::string>{s / "a.jpg", s / "b.png", s / "c.nii.gz"}));
    // Success is simply returning, since a refusal would end the process.
    vekValidateFileSet(set.get());

    // notes.txt exists, so it is refused for its extension; gone.png below has an image extension
    // but does not exist. Both cases share one message.
    SetPtr with_text(vekInitFileSet(2, (s / "a.jpg").c_str(), (s / "notes.txt").c_str()));
    EXPECT_EQ(fatalOf([&] { vekValidateFileSet(with_text.get()); }),
              "vekValidateFileSet: File \"" + (s / "notes.txt") + "\" is not an Image.\nCheck your File Set");
    SetPtr with_missing(vekInitFileSet(1, (s / "gone.png").c_str()));
    EXPECT_EQ(fatalOf([&] { vekValidateFileSet(with_missing.get()); }),
              "vekValidateFileSet: File \"" + (s / "gone.png") + "\" is not an Image.\nCheck your File Set");
    SetPtr none(vekCreateFileSet(0));
    EXPECT_EQ(fatalOf([&] { vekValidateFileSet(none.get()); }),
              "vekValidateFileSet: There are no Files in the File Set");
    // The same call again, this time checking that the process really ends with code 255, which
    // the message comparison above does not show.
    EXPECT_EXIT(vekValidateFileSet(none.get()), testing::ExitedWithCode(255), "There are no Files");

    // Removal deletes the files on disk, and only those listed: notes.txt shares the directory but
    // is not in the set.
    vekRemoveFileSet(set.get());
    for (const char *name : {"a.jpg", "b.png", "c.nii.gz"}) EXPECT_FALSE(exists(s / name)) << name;
    EXPECT_TRUE(exists(s / "notes.txt"));
    EXPECT_EQ(set->n, 3) << "the set itself is unchanged";
    vekRemoveFileSet(set.get()); // files already gone: nothing to report
    vekRemoveFileSet(nullptr);
}

TEST(FileSet, ToDictMapsNamesToPaths) {
    // The first and third names are equal once directory and extension are gone, so four files
    // give three keys. "plain" has no extension and serves as both key and value.
    SetPtr set(vekInitFileSet(4, "d/000001_000002.png", "e/scan.nii.gz", "f/000001_000002.jpg", "plain"));
    vekDict *d = vekFileSetToDict(set.get());
    d->owns_elements = true;
    EXPECT_EQ(d->capacity, 5u) << "sized for four files";
    std::vector<std::string> keys, values;
    // Iteration ends when the returned pair has an invalid key. The type tags are checked before
    // str_val is read, and the strings are copied so that they outlive the dictionary.
    for (vekKeyVal kv = vekDictFirst(d); vekDictValidKey(kv); kv = vekDictNext(d, kv)) {
        ASSERT_EQ(kv.key.type, VEK_TYPE_STRING);
        ASSERT_EQ(kv.val.type, VEK_TYPE_STRING);
        keys.emplace_back(kv.key.str_val);
        values.emplace_back(kv.val.str_val);
    }
    // A repeated name keeps its first place and takes the later path.
    EXPECT_EQ(keys, (std::vector<std::string>{"000001_000002", "scan", "plain"}));
    EXPECT_EQ(values, (std::vector<std::string>{"f/000001_000002.jpg", "e/scan.nii.gz", "plain"}));
    vekDestroyDict(&d);

    SetPtr none(vekCreateFileSet(0));
    // An empty set gives a real, empty dictionary rather than null, and it still has to be
    // destroyed.
    vekDict *empty = vekFileSetToDict(none.get());
    EXPECT_TRUE(vekIsDictEmpty(empty));
    vekDestroyDict(&empty);
    EXPECT_EQ(fatalOf([] { vekFileSetToDict(nullptr); }), "vekFileSetToDict: File Set is NULL");
}

// Every operation on a set refuses a null set and a slot still empty, under its own name, before
// it reads a path.
TEST(FileSet, NullSetsAndEmptySlotsAreRefused) {
    // The hole is in the second slot and the first holds 1_1.png, which the searches below look
    // for. A search that checked slots only as it went would stop at the match and never notice
    // the hole, so the whole set has to be checked first.
    SetPtr holed(vekCreateFileSet(2));
    holed->files[0] = vekCreateFile("1_1.png");
    SetPtr good(vekInitFileSet(1, "1_1.png"));
    vekIntArray *idx = vekCreateIntArray(1);
    // std::function gives the operations one signature while allowing captures of idx and good.
    // The const_casts are for functions that take a mutable set because they update labels or
    // order. The CSV path lies in a directory that should not exist, so expecting the slot message
    // there also shows that the check precedes opening the file.
    struct Case {
        const char *name;
        std::function<void(const vekFileSet *)> call;
    } cases[] = {
        {"vekCopyFileSet", [](const vekFileSet *s) { vekCopyFileSet(s); }},
        {"vekFilterFileSetByIndexes", [&](const vekFileSet *s) { vekFilterFileSetByIndexes(s, idx); }},
        {"vekFilterFileSetByFilename", [&](const vekFileSet *s) { vekFilterFileSetByFilename(s, good.get()); }},
        {"vekFindFileByLabel", [](const vekFileSet *s) { vekFindFileByLabel(s, 1); }},
        {"vekFindFileByLabelAndSample", [](const vekFileSet *s) { vekFindFileByLabelAndSample(s, 1, 1); }},
        {"vekFindFileByBasename", [](const vekFileSet *s) { vekFindFileByBasename(s, "1_1", ".png"); }},
        {"vekFileSetLabels", [](const vekFileSet *s) { vekFileSetLabels(s); }},
        {"vekFileSetLabelsNumber", [](const vekFileSet *s) { vekFileSetLabelsNumber(s); }},
        {"vekCountSamplesPerClassFileSet",
         [](const vekFileSet *s) { vekCountSamplesPerClassFileSet(const_cast<vekFileSet *>(s)); }},
        {"vekExtractClassFileset", [](const vekFileSet *s) { vekExtractClassFileset(const_cast<vekFileSet *>(s), 1); }},
        {"vekFileSetToCSV", [](const vekFileSet *s) { vekFileSetToCSV(s); }},
        {"vekWriteFileSetAsCSV", [](const vekFileSet *s) { vekWriteFileSetAsCSV(s, "/nonexistent/x.csv"); }},
        {"vekFileSetToDict", [](const vekFileSet *s) { vekFileSetToDict(s); }},
        {"vekSortFileSet", [](const vekFileSet *s) { vekSortFileSet(const_cast<vekFileSet *>(s)); }},
        {"vekRemoveFileSet", [](const vekFileSet *s) { vekRemoveFileSet(s); }},
        {"vekValidateFileSet", [](const vekFileSet *s) { vekValidateFileSet(s); }},
    };
    for (const Case &c : cases) {
        const std::string name = c.name;
        // The table's name doubles as the expected prefix, so an operation that leaves the check
        // to another one and reports that one's name fails here.
        EXPECT_EQ(fatalOf([&] { c.call(holed.get()); }), name + ": File 1 of the File Set is NULL");
        // A null set: the operations that accept one do nothing with it, the others refuse it.
        if (name == "vekCopyFileSet" || name == "vekRemoveFileSet" || name == "vekValidateFileSet") continue;
        EXPECT_EQ(fatalOf([&] { c.call(nullptr); }), name + ": File Set is NULL");
    }
    // The holed set is now the second argument, which gets wording of its own so that the message
    // tells which of the two sets is at fault.
    EXPECT_EQ(fatalOf([&] { vekFilterFileSetByFilename(good.get(), holed.get()); }),
              "vekFilterFileSetByFilename: File 1 of the Reference File Set is NULL");
    EXPECT_EQ(fatalOf([&] { vekFilterFileSetByIndexes(good.get(), nullptr); }),
              "vekFilterFileSetByIndexes: Index array is NULL");
    EXPECT_EQ(fatalOf([&] { vekMergeFileSet(good.get(), holed.get()); }),
              "vekMergeFileSet: File 1 of the File Set 2 is NULL");
    // The lambdas hold idx by reference, so it may be destroyed only after the last call that uses
    // it.
    vekDestroyIntArray(&idx);
}

} // namespace file_sets
