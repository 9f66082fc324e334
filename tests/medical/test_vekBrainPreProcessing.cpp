// Bias-field correction plumbing through a logging stand-in of the external program (argument
// vectors, the private directory, the program search) and the pre-processing pipeline.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/file_helpers.hpp"
#include "medical/brain_helpers.hpp"
#include "vekBrainPreProcessing.h"
#include "vekMSP.h"
#include "vekRadiometric.h"
#include "vek_test.hpp"

namespace brain_preprocessing {

using namespace vek::test;

namespace {

struct PlaneDel {
    // The library wants the address of the pointer so that it can reset it. Here that is the local
    // parameter, and the unique_ptr drops its own copy itself.
    void operator()(vekPlane *p) const { vekDestroyPlane(&p); }
};
using Plane = std::unique_ptr<vekPlane, PlaneDel>;

// Logs its arguments, the mode and path of the input's directory next to itself, then copies the
// input to both outputs; N4_FAIL makes it fail, N4_NO_OUTPUT leaves the output out.
constexpr const char *kStandIn = R"SH(#!/bin/sh
log="$(dirname "$0")/log"
echo "CALL" >> "$log"
for a in "$@"; do echo "$a" >> "$log"; done
prev=""
for a in "$@"; do [ "$prev" = "--input-image" ] && in="$a"; prev="$a"; done
dir=$(dirname "$in")
echo "MODE $(stat -c %a "$dir")" >> "$log"
echo "DIR $dir" >> "$log"
[ -n "$N4_FAIL" ] && exit 3
[ -z "$N4_NO_OUTPUT" ] && cp "$in" "$dir/output_img.nii.gz"
cp "$in" "$dir/output_bias.nii.gz"
exit 0
)SH";

void writeStandIn(const std::string &dir) {
    const std::string path = dir + "/N4BiasFieldCorrection";
    // The temporary stream is closed at the end of the statement. The script is therefore complete
    // on disk, and no longer open for writing, before anything tries to run it.
    std::ofstream(path) << kStandIn;
    // A file made by a stream has no execute permission, so without this step the program search
    // would find a file it cannot run.
    chmod(path.c_str(), 0755);
}

// A log that does not exist gives an empty list and no error, so a run that never started shows up
// as missing lines in the checks.
std::vector<std::string> linesOf(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// Returns the rest of the first line with the prefix, or an empty string. When a log holds several
// runs this is the first one, which is why tests that look at a later run delete the log
// beforehand.
std::string valueAfter(const std::vector<std::string> &lines, const std::string &prefix) {
    for (const std::string &l : lines)
        if (l.rfind(prefix, 0) == 0) return l.substr(prefix.size());
    return "";
}

// Any failure of stat counts as absent. The tests use it to show that the private directory is
// gone after a run.
bool pathExists(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// PATH and ZADADE_DIR set for a test and restored afterwards; the stand-in sits in
// <scratch>/externals/ANTs/Linux with ZADADE_DIR=<scratch>.
class N4Env : public ::testing::Test {
  protected:
    void SetUp() override {
        // getenv may return null, and building a string from null is not allowed, so an unset PATH
        // is stored as an empty string.
        savedPath_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
        tools_ = zadade_.path() + "/externals/ANTs/Linux";
        // mkdir creates one level at a time and does not make parents, so the three folders have
        // to be created from the top down.
        mkdir((zadade_.path() + "/externals").c_str(), 0755);
        mkdir((zadade_.path() + "/externals/ANTs").c_str(), 0755);
        mkdir(tools_.c_str(), 0755);
        writeStandIn(tools_);
        setenv("ZADADE_DIR", zadade_.path().c_str(), 1);
        setenv("PATH", "/usr/bin:/bin", 1);
        unsetenv("N4_FAIL");
        unsetenv("N4_NO_OUTPUT");
    }
    void TearDown() override {
        setenv("PATH", savedPath_.c_str(), 1);
        unsetenv("ZADADE_DIR");
        unsetenv("N4_FAIL");
        unsetenv("N4_NO_OUTPUT");
    }
    std::vector<std::string> log() const { return linesOf(tools_ + "/log"); }

    // Googletest builds a new fixture object for each test, so every test starts with a new
    // scratch folder and no log from an earlier one.
    ScratchDir zadade_;
    std::string tools_, savedPath_;
};

Image smallVolume(int zs) {
    Image img(vekCreateImage(6, 5, zs));
    // The values stay in 0..49 and do not rise steadily with the index, so misplaced voxels would
    // show when a result is compared with the input.
    for (int p = 0; p < img->n; p++) img->val[p] = (p * 7) % 50;
    return img;
}

// Compares the logged argument list word by word for volumes and single slices, with and without
// mask and bias. The private directory's name is taken from the log, because it is different in
// each run.
TEST_F(N4Env, RunsTheProgramWithTheWordsOfTheCommandLine) {
    struct Case {
        int zsize;
        bool mask, bias;
    } cases[] = {{3, false, false}, {3, true, true}, {1, true, false}, {1, false, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.zsize << " " << c.mask << " " << c.bias);
        std::remove((tools_ + "/log").c_str());
        const Image img = smallVolume(c.zsize);
        Image mask(vekCreateImage(6, 5, c.zsize));
        vekImage *bias = nullptr;
        const Image out(vekN4BiasFieldCorrection(img.get(), c.mask ? mask.get() : nullptr, 4, c.bias ? &bias : nullptr));
        // The call hands over the bias image through a raw pointer. Wrapping it makes sure that it
        // is freed, and when no bias was asked for the pointer is still null.
        const Image field(bias);
        const std::vector<std::string> lines = log();
        const std::string dir = valueAfter(lines, "DIR ");
        ASSERT_FALSE(dir.empty());
        EXPECT_EQ(dir.rfind("/tmp/tmpdir_", 0), 0u) << dir;
        std::vector<std::string> want = {"CALL", "--input-image", dir + "/input_img.nii.gz"};
        if (c.mask) want.insert(want.end(), {"--mask-image", dir + "/mask.nii.gz"});
        // One slice gives the dimension 2, more slices give 3. The convergence setting arrives as
        // two arguments, split at its space, just as an unquoted command line would pass it.
        want.insert(want.end(), {"--image-dimensionality", c.zsize > 1 ? "3" : "2", "--shrink-factor", "4",
                                 "--convergence", "[50x50x50x50,", "0.0001]", "--output"});
        // With a bias the output option names both files in one bracket, again split at the space
        // into two arguments. Without it the plain image path is the single value.
        if (c.bias) {
            want.insert(want.end(), {"[" + dir + "/output_img.nii.gz,", dir + "/output_bias.nii.gz]"});
        } else {
            want.push_back(dir + "/output_img.nii.gz");
        }
        // The log goes on with the MODE and DIR lines after the arguments, so only as many lines
        // as expected words are compared.
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(want.size())), want);
        // The mode has to come from the log: it was recorded while the program ran, and the
        // directory no longer exists at this point. 700 gives access to the owner alone.
        EXPECT_EQ(valueAfter(lines, "MODE "), "700");
        EXPECT_FALSE(pathExists(dir));
        EXPECT_EQ(valuesOf(out.get()), valuesOf(img.get()));
        if (c.bias) {
            for (int p = 0; p < img->n; p++) EXPECT_EQ(field->val[p], 1000 * img->val[p]);
        }
    }
}

TEST_F(N4Env, TwoPassesShrinkByFourThenSix) {
    const Image img = smallVolume(3);
    const Image out(vekEffectiveN4BiasFieldCorrection(img.get(), nullptr, nullptr));
    std::vector<std::string> shrinks;
    const std::vector<std::string> lines = log();
    // The log has one argument per line, so the value of an option is the line after it. The bound
    // i + 1 keeps that look-ahead inside the list.
    for (std::size_t i = 0; i + 1 < lines.size(); i++)
        if (lines[i] == "--shrink-factor") shrinks.push_back(lines[i + 1]);
    EXPECT_EQ(shrinks, (std::vector<std::string>{"4", "6"}));
}

// Covers three ways to fail: the program reports an error, it reports success but leaves no
// corrected image, and the mask does not fit the volume.
TEST_F(N4Env, FailuresRemoveTheDirectoryFirst) {
    const Image img = smallVolume(3);
    setenv("N4_FAIL", "1", 1);
    EXPECT_EQ(fatalOf([&] { Image(vekN4BiasFieldCorrection(img.get(), nullptr, 4, nullptr)); }),
              "vekN4BiasFieldCorrection: System command error executing program N4BiasFieldCorrection. Try to compile it");
    const std::string failedDir = valueAfter(log(), "DIR ");
    ASSERT_FALSE(failedDir.empty());
    EXPECT_FALSE(pathExists(failedDir));

    unsetenv("N4_FAIL");
    setenv("N4_NO_OUTPUT", "1", 1);
    // Without deleting the log, the lookup below would return the directory of the first failure,
    // which is already known to be gone.
    std::remove((tools_ + "/log").c_str());
    const std::string missing = fatalOf([&] { Image(vekN4BiasFieldCorrection(img.get(), nullptr, 4, nullptr)); });
    const std::string dir = valueAfter(log(), "DIR ");
    // The program exits with 0 here, so the failure surfaces when the result is read, and the
    // message names the missing file.
    EXPECT_NE(missing.find("output_img.nii.gz"), std::string::npos) << missing;
    EXPECT_FALSE(pathExists(dir));

    // The mask has 4 rows where the volume has 5, and the expected message lists both domains, the
    // image first.
    const Image wrong(vekCreateImage(6, 4, 3));
    EXPECT_EQ(fatalOf([&] { Image(vekN4BiasFieldCorrection(img.get(), wrong.get(), 4, nullptr)); }),
              "vekN4BiasFieldCorrection: Input Image and Mask with different domains\n(6, 5, 3)\n(6, 4, 3)");
}

// A host that ignores SIGCHLD (the system then discards the program's status): the run is judged by
// the files it leaves. A correction that wrote them returns them; one that failed without them is
// still the library's error, the reader's for the missing output. The stand-in runs commands of
// its own, which must work too.
TEST_F(N4Env, WithSigchldIgnoredTheRunIsJudgedByItsOutputs) {
    // EXPECT_EXIT runs its block in a child process, so ignoring SIGCHLD there does not touch the
    // test program. The block reports through its exit status, 0 meaning that the image and the
    // field were both returned as expected.
    const Image img = smallVolume(3);
    EXPECT_EXIT(
        {
            signal(SIGCHLD, SIG_IGN);
            vekImage *bias = nullptr;
            const Image out(vekN4BiasFieldCorrection(img.get(), nullptr, 4, &bias));
            const Image field(bias);
            std::exit(valuesOf(out.get()) == valuesOf(img.get()) && field->n == img->n ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The variable is set in the parent and inherited by the child. The child's own exit(0) is
    // reached only if no error was raised, which would fail the expected status 255.
    setenv("N4_FAIL", "1", 1);
    EXPECT_EXIT(
        {
            signal(SIGCHLD, SIG_IGN);
            Image(vekN4BiasFieldCorrection(img.get(), nullptr, 4, nullptr));
            std::exit(0);
        },
        ::testing::ExitedWithCode(255), "Error in vekReadImageByExt: \nImage .*/output_img.nii.gz does not exist");
}

TEST_F(N4Env, SearchesPathFirstAndLeavesTheEnvironmentAlone) {
    ScratchDir first;
    writeStandIn(first.path());
    // A relative and an empty entry stand before the real folder, so the search has to get past
    // both of them to find the program.
    const std::string path = "relative/dir::" + first.path() + ":/usr/bin:/bin";
    setenv("PATH", path.c_str(), 1);
    const Image img = smallVolume(3);
    // Three runs in a row would reveal a PATH that grows with each call, which the comparison
    // below rules out.
    for (int i = 0; i < 3; i++) Image(vekN4BiasFieldCorrection(img.get(), nullptr, 4, nullptr));
    EXPECT_EQ(std::string(std::getenv("PATH")), path);
    EXPECT_EQ(std::getenv("ZADADE_DIR"), zadade_.path());
    EXPECT_EQ(linesOf(first / "log").size() > 0, true);
    // No log beside the copy under ZADADE_DIR proves that the one in PATH was preferred, although
    // both could be run.
    EXPECT_FALSE(pathExists(tools_ + "/log"));

    // Without the program in PATH, an unset or relative ZADADE_DIR finds nothing.
    setenv("PATH", "/usr/bin:/bin", 1);
    const std::string err =
        "vekN4BiasFieldCorrection: System command error executing program N4BiasFieldCorrection. Try to compile it";
    unsetenv("ZADADE_DIR");
    EXPECT_EQ(fatalOf([&] { Image(vekN4BiasFieldCorrection(img.get(), nullptr, 4, nullptr)); }), err);
    // From "/" the relative folder would lead to the real program. The refusal is therefore due to
    // the path being relative, not to a missing file.
    WorkingDir cwd("/");
    setenv("ZADADE_DIR", zadade_.path().c_str() + 1, 1);  // the same folder, relative to "/"
    EXPECT_EQ(fatalOf([&] { Image(vekN4BiasFieldCorrection(img.get(), nullptr, 4, nullptr)); }), err);
}

TEST_F(N4Env, SetANTsEnvironmentAppendsTheFolderOnce) {
    // The first call adds the folder, and the next two must notice that it is already listed.
    for (int i = 0; i < 3; i++) vekSetANTsEnvironment();
    EXPECT_EQ(std::string(std::getenv("PATH")), "/usr/bin:/bin:" + tools_);
    setenv("PATH", "/bin", 1);
    // A relative ZADADE_DIR is not used, so PATH has to stay as it is.
    setenv("ZADADE_DIR", "relative", 1);
    vekSetANTsEnvironment();
    EXPECT_EQ(std::string(std::getenv("PATH")), "/bin");
    // This PATH has 4085 characters. The separator and "/externals/ANTs/Linux" alone add 22, which
    // passes the limit of 4095 even before the scratch folder's name is counted, so the call must
    // print the limit and leave PATH unchanged.
    const std::string longPath = "/bin:" + std::string(4080, 'x');
    setenv("PATH", longPath.c_str(), 1);
    setenv("ZADADE_DIR", zadade_.path().c_str(), 1);
    const std::string out = stdoutOf([] { vekSetANTsEnvironment(); });
    EXPECT_NE(out.find("4095"), std::string::npos);
    EXPECT_EQ(std::string(std::getenv("PATH")), longPath);
}

TEST(BrainMRIPreProcessing, SkipsGiveACopyAndKeepTheOutputPlane) {
    const Image img = syntheticHead(12, 10, 8, 5.5);
    // The address of a local plane marks the output pointer. If it is unchanged after the call,
    // the skipped plane step did not write to it, not even a null.
    vekPlane sentinel{};
    vekPlane *out = &sentinel;
    // The four flags skip steps. Judging by the calls below, a false in first place turns on the
    // bias correction, in third place the plane step and in fourth place the histogram matching.
    const Image copy(vekBrainMRIPreProcessing(img.get(), 0, nullptr, nullptr, nullptr, nullptr, true, true, true, true, &out));
    EXPECT_EQ(out, &sentinel);
    // Even with nothing to do the result is a separate image, so the caller can free input and
    // output independently.
    EXPECT_NE(copy.get(), img.get());
    EXPECT_EQ(valuesOf(copy.get()), valuesOf(img.get()));

    // A given plane: no search, a separate copy of it in *msp_out.
    Plane in(vekCreatePlane());
    // The plane is upright, with its normal along x, and passes through column 4, away from the
    // head's own axis at 5.5.
    in->pos = {4.0f, 5.0f, 4.0f};
    in->normal = {1.0f, 0.0f, 0.0f};
    const Image moved(vekBrainMRIPreProcessing(img.get(), 0, in.get(), nullptr, nullptr, nullptr, true, true, false, true, &out));
    // The call has now replaced the sentinel's address with a plane that belongs to the caller, so
    // it can be wrapped for release.
    const Plane got(out);
    ASSERT_NE(got.get(), in.get());
    EXPECT_EQ(got->pos.x, 4.0f);
    EXPECT_EQ(got->normal.x, 1.0f);
    // The expected image comes from rotating directly with the given plane, which fixes linear
    // interpolation as the pipeline's choice too.
    const Image want(vekRotateImageToMSP(img.get(), in.get(), VEK_LINEAR_INTERPOLATION));
    EXPECT_EQ(valuesOf(moved.get()), valuesOf(want.get()));
}

TEST(BrainMRIPreProcessing, StretchesToTheBitDepth) {
    struct Case {
        // A top of 3000 is stretched to the 12-bit maximum 4095, a top already at 4095 stays, and
        // a depth of 0 turns the stretch off.
        int nbits, top;
        bool stretched;
    } cases[] = {{12, 3000, true}, {12, 4095, false}, {0, 3000, false}};
    for (const Case &c : cases) {
        Image img(vekCreateImage(4, 3, 2));
        // The 24 voxels form a ramp from 0 to exactly top at the last voxel, so the volume's
        // maximum is known.
        for (int p = 0; p < img->n; p++) img->val[p] = p * c.top / (img->n - 1);
        const Image out(vekBrainMRIPreProcessing(img.get(), c.nbits, nullptr, nullptr, nullptr, nullptr, true, true, true,
                                                 true, nullptr));
        for (int p = 0; p < img->n; p++) {
            // The expected value is rounded to the nearest integer. For top 3000, voxel 1 holds
            // 3000 / 23 = 130, and 130 * 4095 / 3000 = 177.45 becomes 177.
            const double want = c.stretched ? std::floor(img->val[p] * 4095.0 / c.top + 0.5) : img->val[p];
            EXPECT_EQ(out->val[p], want) << c.nbits << " " << c.top << " " << p;
        }
    }
    const Image img = smallVolume(2);
    EXPECT_EQ(fatalOf([&] { Image(vekBrainMRIPreProcessing(img.get(), 31, nullptr, nullptr, nullptr, nullptr, true, true,
                                                           true, true, nullptr)); }),
              "vekBrainMRIPreProcessing: Invalid number of bits 31");
}

TEST(BrainMRIPreProcessing, MatchesTheHistogramWhateverTheDepth) {
    // An 8-bit volume with gaps in its levels, stretched to nbits, keeps the order of its levels:
    // its match to an 8-bit reference is that of the volume itself.
    Image img(vekCreateImage(12, 10, 8)), ref(vekCreateImage(10, 10, 6));
    // Multiples of 7 are 0 and the rest take the ten levels 40 + 0..4 * 50, plus 15 for odd
    // indices. The highest is 40 + 200 + 15 = 255, so at 8 bits there is nothing to stretch.
    for (int p = 0; p < img->n; p++) img->val[p] = p % 7 == 0 ? 0 : 40 + (p * 37) % 5 * 50 + p % 2 * 15;
    // The reference has a different size from the volume, since matching compares the
    // distributions of values and not voxels at the same place. Its nonzero levels run from 28 to
    // 188.
    for (int p = 0; p < ref->n; p++) ref->val[p] = p % 5 == 0 ? 0 : 28 + (p * 13) % 9 * 20;
    Image mask(vekCreateImage(12, 10, 8));
    // The mask leaves the zero voxels out, so the large share of background does not take part in
    // the matching.
    for (int p = 0; p < mask->n; p++) mask->val[p] = img->val[p] > 0;
    const Image want(vekMatchHistogram(img.get(), mask.get(), ref.get(), nullptr));
    for (const int nbits : {8, 12, 16, 20}) {
        // The stretch comes before the matching, so at 12, 16 and 20 bits the matcher sees widely
        // spaced levels and still has to give the result of the unstretched volume.
        const Image out(vekBrainMRIPreProcessing(img.get(), nbits, nullptr, mask.get(), ref.get(), nullptr, true, true,
                                                 true, false, nullptr));
        EXPECT_EQ(valuesOf(out.get()), valuesOf(want.get())) << nbits;
    }
}

TEST_F(N4Env, PipelineCorrectsTwiceBeforeTheOtherSteps) {
    const Image img = smallVolume(3);
    const Image out(vekBrainMRIPreProcessing(img.get(), 0, nullptr, nullptr, nullptr, nullptr, false, true, true, true,
                                             nullptr));
    int calls = 0;
    for (const std::string &l : log()) calls += l == "CALL";
    EXPECT_EQ(calls, 2);
    // Each pass returns a copy of its input, so after two passes the volume must be unchanged,
    // which also shows that the skipped steps left it alone.
    EXPECT_EQ(valuesOf(out.get()), valuesOf(img.get()));
}

} // namespace

} // namespace brain_preprocessing
