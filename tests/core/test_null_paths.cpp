// A reader or writer given a null file name (or folder, or base of several names) stops with the
// library's error saying that it is NULL, before it opens, formats or creates anything: no crash,
// and no file named after "(null)". Each case runs in a child process, so that a crash ends only
// its own case.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "vek.h"
#include "vek_test.hpp"

namespace {

using vek::test::fatalOf;

// One row of the table that the test below walks. The call is kept unrun until outcomeOf runs it
// in a child.
struct NullPathCase {
    // Labels failure messages, and is also compared by the loop to pick the one case with a
    // different expected text, so renaming a row can change which check applies to it. It need not
    // be a bare function name: the two vekReadTensorCsv rows add "values" and "sizes" to tell
    // which of the two names is null.
    std::string name;
    // std::function lets lambdas that capture nothing and lambdas that hold references to the
    // test's locals share one table.
    std::function<void()> call;
};

// What `call` ends with, run in a child so that a crash ends only that case: the library's error
// ("<function>: <message>"), "" when it returns, or "crashed" with the child's status.
std::string outcomeOf(const std::function<void()> &call) {
    // The child's memory is its own after the fork, so the error text can reach the parent only
    // through this pipe; fds[0] is the read end and fds[1] the write end.
    int fds[2];
    // The text is neither empty nor an error with "NULL" in it, so a failed setup fails the
    // caller's checks and cannot pass for a good outcome.
    if (pipe(fds) != 0) return "no pipe";
    // Text still waiting in the stdio buffers would be copied into the child by fork and could be
    // printed a second time if the child flushes them, so they are emptied first.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // Runs the call in the child, on the child's copy of whatever the lambda refers to. If the
        // call crashes, the lines below are not reached and the parent learns of it from the wait
        // status.
        const std::string error = fatalOf(call);
        const ssize_t w = write(fds[1], error.data(), error.size());
        // _exit ends the child without running exit handlers or the rest of the test program,
        // which belong to the parent. Exit code 0 means that the whole text was sent. An empty
        // text writes 0 bytes and still gives 0, which is how a call that returned is told from a
        // crash; a short or failed write (-1) gives 1.
        _exit(w == static_cast<ssize_t>(error.size()) ? 0 : 1);
    }
    // The parent must drop its own write end before reading: read reports the end of the data only
    // when no process holds that end open, so otherwise the loop below would wait forever.
    close(fds[1]);
    std::string out;
    char buf[512];
    // Signed, because read gives 0 at the end of the data and -1 on an error, and both end the
    // loop. Text longer than the buffer is gathered in pieces: 1300 bytes need at least three
    // reads, such as 512, 512 and 276.
    ssize_t r;
    while ((r = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(r));
    close(fds[0]);
    int status = 0;
    // Waiting comes after the pipe is drained, since a child blocked on a full pipe would never
    // exit. It also reaps the child, so that the long run of cases leaves no zombies behind.
    waitpid(pid, &status, 0);
    // A child ended by a signal fails the first test, and one that exited with a nonzero code
    // fails the second; text already received is then dropped. The number shown is the raw wait
    // status, not the exit code: on Linux, exit code 1 appears as 256 and a plain segmentation
    // fault as 11, or 139 with a core dump.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "crashed (status " + std::to_string(status) + ")";
    return out;
}

// The entries of the working directory.
std::vector<std::string> entriesHere() {
    std::vector<std::string> out;
    DIR *d = opendir(".");
    if (d == nullptr) return out;
    while (const dirent *e = readdir(d)) {
        // Copied into a string because the record that readdir returns may be overwritten by the
        // next call.
        const std::string name = e->d_name;
        // Every directory lists these two, so without the filter an empty folder would not compare
        // equal to an empty vector.
        if (name != "." && name != "..") out.push_back(name);
    }
    closedir(d);
    return out;
}

// Builds one set of small valid objects, runs each call through outcomeOf from inside a fresh
// temporary folder, and then checks that the folder is still empty.
TEST(NullPaths, EveryReaderAndWriterStopsWithTheLibraryError) {
    // A writable array and not a pointer to a literal, because mkdtemp replaces the six X's in
    // place. Afterwards it holds the real path, which chdir and the final rmdir use.
    char folder[] = "/tmp/vek-null-paths-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    // With a null buffer getcwd allocates the path itself, so it is released with std::free at the
    // end. It must be taken before the chdir below.
    char *previous = getcwd(nullptr, 0);
    // Children inherit this working directory, so a file created under a relative name such as
    // "(null)" lands here, where entriesHere finds it. The test stops if the move fails, since the
    // emptiness check would then look at an unrelated directory.
    ASSERT_EQ(chdir(folder), 0);

    // The objects from here on are made once, in the parent, and shared by many cases. That works
    // because each call acts on its child's copy: whatever a call does to img, the next case
    // starts again from the parent's untouched one.
    vekImage *img = vekCreateImage(2, 2, 1);
    vekFImage *fimg = vekCreateFImage(2, 2, 1);
    vekMImage *mimg = vekCreateMImage(2, 2, 1, 2);
    vekMatrix *M = vekCreateMatrix(2, 2);
    vekIntMatrix *IM = vekCreateIntMatrix(2, 2);
    vekBoolMatrix *BM = vekCreateBoolMatrix(2, 2);
    vekDataSet *Z = vekCreateDataSet(4, 2);
    vekBMap *bmap = vekCreateBMap(8);
    vekAdjRel *A = vekCircular(1.5f);
    // Built from A, which is also handed to the relation writers, so both stay alive until the
    // cases have run.
    vekKernel *K = vekCreateKernel(A);
    vekHist *hist = vekCreateHist(4);
    vekCSV *csv = vekCreateCSV(2, 2);
    vekDict *dict = vekCreateDict();
    vekPlane *plane = vekCreatePlane();
    vekBoundingBoxArray *boxes = vekCreateBoundingBoxArray(1);
    vekIntArray *ia = vekCreateIntArray(3);
    vekFloatArray *fa = vekCreateFloatArray(3);
    vekDblArray *da = vekCreateDblArray(3);
    vekLongArray *la = vekCreateLongArray(3);
    vekCharArray *ca = vekCreateCharArray(3);
    // An empty set is a null pointer; the insertion takes its address so that it can change the
    // head.
    vekLabeledSet *S = nullptr;
    vekInsertLabeledSet(&S, 0, 1);
    const vekBoundingBox box{};
    // The array lengths agree with the counts passed beside them, 2 for these and 3 for ints,
    // leaving the null name as the only bad argument.
    float values[2] = {0.0f, 1.0f}, more[2] = {1.0f, 2.0f};
    int ints[3] = {1, 2, 3};
    // Receives a header only if vekReadNumPy gets that far, and then only in the child's copy. In
    // the parent it stays null, so the cleanup has nothing to release for it.
    vekNumPyHeader *header = nullptr;

    // The [&] lambdas hold references to the locals above, so the table must be run before the
    // cleanup. A function with two file names gets a row for each, with the other name given, so
    // that one check cannot hide the lack of the other. A new row needs a name for the messages
    // and a call whose other arguments are valid.
    const std::vector<NullPathCase> cases = {
        // Readers.
        {"vekReadAdjRel", [] { (void)vekReadAdjRel(nullptr); }},
        {"vekReadBoundingBoxArray", [] { (void)vekReadBoundingBoxArray(nullptr); }},
        {"vekReadBoundingBox", [] { (void)vekReadBoundingBox(nullptr); }},
        {"vekReadCSV", [] { (void)vekReadCSV(nullptr, ','); }},
        {"vekReadCplGraph", [] { (void)vekReadCplGraph(nullptr); }},
        {"vekReadLogReg", [] { (void)vekReadLogReg(nullptr); }},
        {"vekReadKnnGraph", [] { (void)vekReadKnnGraph(nullptr); }},
        {"vekReadRawIntArray", [] { (void)vekReadRawIntArray(nullptr, 3); }},
        {"vekReadDistanceTable", [] { (void)vekReadDistanceTable(nullptr); }},
        {"vekReadDataSet", [] { (void)vekReadDataSet(nullptr); }},
        {"vekReadOPFDataSet", [] { (void)vekReadOPFDataSet(nullptr); }},
        {"vekReadFeatSpaceParam", [] { (void)vekReadFeatSpaceParam(nullptr); }},
        {"vekReadPCAMatrix", [] { (void)vekReadPCAMatrix(nullptr); }},
        {"vekReadCSVDataSet", [] { (void)vekReadCSVDataSet(nullptr, ',', 1, nullptr); }},
        {"vekReadCSVImageDataSet", [] { (void)vekReadCSVImageDataSet(nullptr, ',', false, 0, nullptr); }},
        {"vekReadXYDataSet", [] { (void)vekReadXYDataSet(nullptr); }},
        {"vekReadConvNetwork", [] { (void)vekReadConvNetwork(nullptr); }},
        {"vekReadConvNetworkJson", [] { (void)vekReadConvNetworkJson(nullptr); }},
        {"vekReadMSConvNetwork", [] { (void)vekReadMSConvNetwork(nullptr); }},
        {"vekReadFeatures", [] { (void)vekReadFeatures(nullptr); }},
        {"vekLoadDir", [] { (void)vekLoadDir(nullptr, 1); }},
        {"vekLoadFilesFromDirBySuffix", [] { (void)vekLoadFilesFromDirBySuffix(nullptr, ".png"); }},
        {"vekLoadFilesFromDirByRegex", [] { (void)vekLoadFilesFromDirByRegex(nullptr, ".*"); }},
        {"vekReadFImage", [] { (void)vekReadFImage(nullptr); }},
        {"vekReadFLIMArch", [] { (void)vekReadFLIMArch(nullptr); }},
        {"vekReadMeanStdev", [&] { vekReadMeanStdev(nullptr, values, more, 2); }},
        {"vekReadBias", [] { (void)vekReadBias(nullptr); }},
        {"vekReadInputMImage", [] { (void)vekReadInputMImage(nullptr); }},
        {"vekReadFileAsString", [] { (void)vekReadFileAsString(nullptr); }},
        {"vekLoadFileSetFromDir", [] { (void)vekLoadFileSetFromDir(nullptr, 1); }},
        {"vekLoadFileSetFromDirBySuffix", [] { (void)vekLoadFileSetFromDirBySuffix(nullptr, ".png", 1); }},
        {"vekLoadFileSetFromDirByRegex", [] { (void)vekLoadFileSetFromDirByRegex(nullptr, ".*", false); }},
        {"vekLoadFileSetFromCSV", [] { (void)vekLoadFileSetFromCSV(nullptr, false); }},
        {"vekLoadFileSetFromDirOrCSV", [] { (void)vekLoadFileSetFromDirOrCSV(nullptr, 1, false); }},
        {"vekReadHistogram", [] { (void)vekReadHistogram(nullptr); }},
        {"vekReadImageByExt", [] { (void)vekReadImageByExt(nullptr); }},
        {"vekReadImage", [] { (void)vekReadImage(nullptr); }},
        {"vekReadImageGZip", [] { (void)vekReadImageGZip(nullptr); }},
        {"vekReadImageP5", [] { (void)vekReadImageP5(nullptr); }},
        {"vekReadImageP2", [] { (void)vekReadImageP2(nullptr); }},
        {"vekReadImageP6", [] { (void)vekReadImageP6(nullptr); }},
        {"vekReadImageAsP5", [] { (void)vekReadImageAsP5(nullptr); }},
        {"vekReadImageAsP6", [] { (void)vekReadImageAsP6(nullptr); }},
        {"vekReadJson", [] { (void)vekReadJson(nullptr); }},
        {"vekReadJsonExternalLibStruct", [] { (void)vekReadJsonExternalLibStruct(nullptr); }},
        {"vekReadKernel", [] { (void)vekReadKernel(nullptr); }},
        {"vekReadMMKernel", [] { (void)vekReadMMKernel(nullptr); }},
        {"vekReadLabeledSet", [] { (void)vekReadLabeledSet(nullptr, 2); }},
        {"vekReadMImage", [] { (void)vekReadMImage(nullptr); }},
        {"vekReadMImageFromNumPy", [] { (void)vekReadMImageFromNumPy(nullptr); }},
        {"vekReadMatrix", [] { (void)vekReadMatrix(nullptr); }},
        {"vekReadIntMatrix", [] { (void)vekReadIntMatrix(nullptr); }},
        {"vekReadRawMatrix", [] { (void)vekReadRawMatrix(nullptr); }},
        {"vekReadBoolMatrix", [] { (void)vekReadBoolMatrix(nullptr); }},
        {"vekReadMatrixCSV", [] { (void)vekReadMatrixCSV(nullptr); }},
        {"vekReadImageNIfTI", [] { (void)vekReadImageNIfTI(nullptr); }},
        {"vekReadImageAnalyze", [] { (void)vekReadImageAnalyze(nullptr); }},
        {"vekReadNumPy", [&] { (void)vekReadNumPy(nullptr, &header); }},
        {"vekReadPlane", [] { (void)vekReadPlane(nullptr); }},
        {"vekReadImagePNG", [] { (void)vekReadImagePNG(nullptr); }},
        {"vekReadImageJPEG", [] { (void)vekReadImageJPEG(nullptr); }},
        {"vekReadRawSlices", [] { (void)vekReadRawSlices(nullptr, 0, 0, 2, 2, 8); }},
        {"vekReadRawScene", [] { (void)vekReadRawScene(2, 2, 1, 8, nullptr); }},
        {"vekReadRawSceneWithInfoOnFilename", [] { (void)vekReadRawSceneWithInfoOnFilename(nullptr); }},
        {"vekReadVTKImage", [] { (void)vekReadVTKImage(nullptr); }},
        {"vekReadRoiArray", [] { (void)vekReadRoiArray(nullptr); }},
        {"vekReadImageTiles", [] { (void)vekReadImageTiles(nullptr); }},
        {"vekReadSVM", [] { (void)vekReadSVM(nullptr); }},
        {"vekReadSeeds", [&] { (void)vekReadSeeds(img, nullptr); }},
        {"vekMReadSeeds", [&] { (void)vekMReadSeeds(mimg, nullptr); }},
        {"vekReadSeedsGraph", [] { (void)vekReadSeedsGraph(nullptr); }},
        {"vekReadTensorCsv values", [] { (void)vekReadTensorCsv(nullptr, "d.csv", ','); }},
        {"vekReadTensorCsv sizes", [] { (void)vekReadTensorCsv("v.csv", nullptr, ','); }},
        {"vekReadIntArray", [] { (void)vekReadIntArray(nullptr); }},
        {"vekReadFloatArray", [] { (void)vekReadFloatArray(nullptr); }},
        {"vekReadDblArray", [] { (void)vekReadDblArray(nullptr); }},
        {"vekReadLongArray", [] { (void)vekReadLongArray(nullptr); }},
        {"vekReadCharArray", [] { (void)vekReadCharArray(nullptr); }},
        // Writers, each given a valid record.
        {"vekWriteAdjRel", [&] { vekWriteAdjRel(A, nullptr); }},
        {"vekWriteBMap", [&] { vekWriteBMap(bmap, nullptr); }},
        {"vekWriteBoundingBoxArray", [&] { vekWriteBoundingBoxArray(boxes, nullptr); }},
        {"vekWriteBoundingBox", [&] { vekWriteBoundingBox(box, nullptr); }},
        {"vekWriteCSV", [&] { vekWriteCSV(csv, nullptr, ','); }},
        {"vekWriteRawIntArray", [&] { vekWriteRawIntArray(nullptr, ints, 3); }},
        {"vekWriteDataSet", [&] { vekWriteDataSet(Z, nullptr); }},
        {"vekWriteOPFDataSet", [&] { vekWriteOPFDataSet(Z, nullptr); }},
        {"vekWriteCSVDataSet", [&] { vekWriteCSVDataSet(Z, nullptr, nullptr); }},
        {"vekWriteFImage", [&] { vekWriteFImage(fimg, nullptr); }},
        {"vekWriteMeanStdev", [&] { vekWriteMeanStdev(nullptr, values, more, 2); }},
        {"vekWriteBias", [&] { vekWriteBias(nullptr, values, 2); }},
        {"vekWriteStringToFile", [] { vekWriteStringToFile("text", nullptr); }},
        {"vekWriteHistogram", [&] { vekWriteHistogram(hist, nullptr); }},
        {"vekWriteSuperpixelBorders", [&] { vekWriteSuperpixelBorders(img, img, nullptr); }},
        {"vekWriteImageByExt", [&] { vekWriteImageByExt(img, nullptr); }},
        {"vekWriteImage", [&] { vekWriteImage(img, nullptr); }},
        {"vekWriteImageGZip", [&] { vekWriteImageGZip(img, nullptr); }},
        {"vekWriteImageP5", [&] { vekWriteImageP5(img, nullptr); }},
        {"vekWriteImageP2", [&] { vekWriteImageP2(img, nullptr); }},
        {"vekWriteImageP6", [&] { vekWriteImageP6(img, nullptr); }},
        {"vekWriteImageExtFormat", [&] { vekWriteImageExtFormat(img, nullptr); }},
        {"vekWriteJson", [&] { vekWriteJson(dict, nullptr); }},
        {"vekWriteJsonMinified", [&] { vekWriteJsonMinified(dict, nullptr); }},
        {"vekWriteKernel", [&] { vekWriteKernel(K, nullptr); }},
        {"vekWriteLabeledSet", [&] { vekWriteLabeledSet(S, 2, 2, 1, nullptr); }},
        {"vekWriteMImage", [&] { vekWriteMImage(mimg, nullptr); }},
        {"vekWriteMImageAsNumPy", [&] { vekWriteMImageAsNumPy(mimg, nullptr); }},
        {"vekWriteMImageBands", [&] { vekWriteMImageBands(mimg, nullptr); }},
        {"vekWriteMatrix", [&] { vekWriteMatrix(M, nullptr); }},
        {"vekWriteIntMatrix", [&] { vekWriteIntMatrix(IM, nullptr); }},
        {"vekWriteRawMatrix", [&] { vekWriteRawMatrix(M, nullptr); }},
        {"vekWriteBoolMatrix", [&] { vekWriteBoolMatrix(BM, nullptr); }},
        {"vekWriteMatrixCSV", [&] { vekWriteMatrixCSV(M, nullptr); }},
        {"vekWriteImageNIfTI", [&] { vekWriteImageNIfTI(img, nullptr); }},
        {"vekWriteImageNIfTIGZip", [&] { vekWriteImageNIfTIGZip(img, nullptr); }},
        {"vekWriteImageAnalyze", [&] { vekWriteImageAnalyze(img, nullptr); }},
        {"vekWritePlane", [&] { vekWritePlane(plane, nullptr); }},
        {"vekWriteImagePNG", [&] { vekWriteImagePNG(img, nullptr); }},
        {"vekWriteImagePNGWithAlpha", [&] { vekWriteImagePNGWithAlpha(img, img, nullptr); }},
        {"vekWriteImageJPEG", [&] { vekWriteImageJPEG(img, nullptr); }},
        {"vekWriteRawSlices", [&] { vekWriteRawSlices(img, nullptr); }},
        {"vekWriteRawScene", [&] { vekWriteRawScene(img, nullptr); }},
        {"vekWriteRawSceneWithInfoOnFilename", [&] { vekWriteRawSceneWithInfoOnFilename(img, nullptr); }},
        {"vekWriteVTKImage", [&] { vekWriteVTKImage(img, nullptr); }},
        {"vekWriteOverlay", [&] { vekWriteOverlay(img, img, nullptr); }},
        {"vekWriteSeeds2D", [&] { vekWriteSeeds2D(nullptr, S, img); }},
        {"vekWriteSeeds", [&] { vekWriteSeeds(S, img, nullptr); }},
        {"vekMWriteSeeds", [&] { vekMWriteSeeds(S, mimg, nullptr); }},
        {"vekWriteSeedsGraph", [&] { vekWriteSeedsGraph(S, nullptr); }},
        {"vekWriteIntArray", [&] { vekWriteIntArray(ia, nullptr); }},
        {"vekWriteFloatArray", [&] { vekWriteFloatArray(fa, nullptr); }},
        {"vekWriteDblArray", [&] { vekWriteDblArray(da, nullptr); }},
        {"vekWriteLongArray", [&] { vekWriteLongArray(la, nullptr); }},
        {"vekWriteCharArray", [&] { vekWriteCharArray(ca, nullptr); }},
    };
    // The checks are EXPECTs, so one failing case does not keep the rest from running or the
    // cleanup from being reached.
    for (const NullPathCase &c : cases) {
        const std::string error = outcomeOf(c.call);
        // An empty outcome means that the call came back as if the null name were acceptable.
        EXPECT_NE(error, "") << c.name << " returned";
        // Reports a crash with its status. Without this check, "crashed (status 139)" would pass
        // the one above, being nonempty, and fail below only as a text lacking "NULL".
        EXPECT_EQ(error.find("crashed"), std::string::npos) << c.name << ": " << error;
        // Where the function's own text for a missing folder covers a null one, it stands.
        if (c.name == "vekLoadFileSetFromDirBySuffix") {
            // The search for "NULL" is case sensitive and would not match "(null)", so the whole
            // text is compared instead. It must agree with the library letter for letter,
            // including the spelling of the function name, which is not the one called here.
            EXPECT_EQ(error, "vekReadFilesFromdDirectory: Directory \"(null)\" does not exist");
        } else {
            // Only the word is required, anywhere in the text, so the messages may differ in their
            // wording from one function to another.
            EXPECT_NE(error.find("NULL"), std::string::npos) << c.name << ": " << error;
        }
    }
    // The binary relation files take a null path as their own case: the writer writes nothing,
    // the reader warns and gives no relation.
    vek::test::stderrOf([&] {
        // Here the expectation is reversed: "" says that the call returned with no library error
        // and that the child exited normally.
        EXPECT_EQ(outcomeOf([&] { vekWriteAdjRelBinFile(A, nullptr); }), "");
        EXPECT_EQ(outcomeOf([] {
                      // The result exists only in the child, where a failed EXPECT would be
                      // recorded in memory that is lost at _exit. Aborting turns an unexpected
                      // relation into an abnormal end that the parent can see, so the outcome is
                      // no longer "".
                      if (vekReadAdjRelBinFile(nullptr) != nullptr) std::abort();
                  }),
                  "");
    });
    // One check covers all the cases, as outcomeOf has waited for each child by now. It has to
    // come before the chdir back, because entriesHere reads the current directory; on failure the
    // names of the stray files are printed.
    EXPECT_EQ(entriesHere(), std::vector<std::string>{});

    // The objects are released in the reverse order of their creation, so the kernel K goes before
    // the relation A that it was built from. Each call takes the address of the pointer.
    vekDestroyLabeledSet(&S);
    vekDestroyCharArray(&ca);
    vekDestroyLongArray(&la);
    vekDestroyDblArray(&da);
    vekDestroyFloatArray(&fa);
    vekDestroyIntArray(&ia);
    vekDestroyBoundingBoxArray(&boxes);
    vekDestroyPlane(&plane);
    vekDestroyDict(&dict);
    vekDestroyCSV(&csv);
    vekDestroyHist(&hist);
    vekDestroyKernel(&K);
    vekDestroyAdjRel(&A);
    vekDestroyBMap(&bmap);
    vekDestroyDataSet(&Z);
    vekDestroyBoolMatrix(&BM);
    vekDestroyIntMatrix(&IM);
    vekDestroyMatrix(&M);
    vekDestroyMImage(&mimg);
    vekDestroyFImage(&fimg);
    vekDestroyImage(&img);
    // Puts the process back where it started, so that later tests in the same program do not run
    // inside a removed folder.
    ASSERT_EQ(chdir(previous), 0);
    std::free(previous);
    // rmdir removes only an empty directory, so if a case did leave a file, the folder stays and
    // can be looked at.
    rmdir(folder);
}

} // namespace
