// Registration-error maps, template images, attenuation weights and supervoxels of one object.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/file_helpers.hpp"
#include "medical/brain_helpers.hpp"
#include "vekAnomalyDetection.h"
#include "vekMImage.h"
#include "vek_test.hpp"

namespace anomaly_detection {

using namespace vek::test;

namespace {

// Two 3x3x3 error blobs of 100 in a 14 x 10 x 6 volume, the object a box around both.
struct ObjectFixture {
    // All three images share one 14 x 10 x 6 domain, so a single voxel index serves them all. Each
    // member owns its image through a smart pointer and frees it when the fixture goes out of
    // scope.
    Image map{vekCreateImage(14, 10, 6)}, vol{vekCreateImage(14, 10, 6)}, mask{vekCreateImage(14, 10, 6)};
    ObjectFixture() {
        for (int z = 0; z < 6; z++)
            for (int y = 0; y < 10; y++)
                for (int x = 0; x < 14; x++) {
                    // Rows are 14 voxels long and slices hold 14 * 10 = 140, so voxel (3, 3, 2)
                    // has index 3 + 42 + 280 = 325.
                    const int p = x + y * 14 + z * 140;
                    // The object is marked with the value 2, not 1, and a border one voxel wide
                    // stays 0 on all six faces.
                    mask->val[p] = x >= 1 && x <= 12 && y >= 1 && y <= 8 && z >= 1 && z <= 4 ? 2 : 0;
                    // The first blob spans x 2..4, y 2..4, z 1..3 and the second x 9..11, y 5..7,
                    // z 2..4. Both lie wholly inside the object, and columns 5..8 keep them apart,
                    // so they form two separate components.
                    const bool blobA = std::abs(x - 3) <= 1 && std::abs(y - 3) <= 1 && std::abs(z - 2) <= 1;
                    const bool blobB = std::abs(x - 10) <= 1 && std::abs(y - 6) <= 1 && std::abs(z - 3) <= 1;
                    map->val[p] = mask->val[p] != 0 && (blobA || blobB) ? 100 : 0;
                    // A repeating texture of 20..30 gives the volume some local contrast that does
                    // not follow the blobs. It uses no random numbers, so the fixture is the same
                    // in every run.
                    vol->val[p] = 20 + (x * 7 + y * 3 + z) % 11;
                }
    }
};

} // namespace

TEST(AnomalyDetection, TemplateImageHoldsVolumeAndTemplate) {
    // The two ramps run in opposite directions, 0..23 and 100..77, and share no value, so swapped
    // bands would fail at every voxel.
    Image img(vekCreateImage(4, 3, 2)), tmpl(vekCreateImage(4, 3, 2));
    for (int p = 0; p < img->n; p++) {
        img->val[p] = p;
        tmpl->val[p] = 100 - p;
    }
    const MImage m(vekBuildImageTemplateMImage(img.get(), tmpl.get()));
    ASSERT_EQ(m->m, 2);
    for (int p = 0; p < img->n; p++) {
        EXPECT_EQ(m->val[p][0], static_cast<float>(p));
        EXPECT_EQ(m->val[p][1], static_cast<float>(100 - p));
    }
}

// Runs the full and the fast variant on the same inputs with the same parameters and compares
// their label sets. The fast result must be a smaller set that still holds a supervoxel for both
// blobs.
TEST(AnomalyDetection, FastObjectKeepsDomeSupervoxelsNumberedConsecutively) {
    ScratchDir dir;
    char here[PATH_MAX];
    // The current directory is saved first, because the calls below run inside the scratch
    // directory and the process has just one working directory for all tests.
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    const std::string cwd = here;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    ObjectFixture f;
    const MImage feats(vekBuildImageTemplateMImage(f.vol.get(), f.map.get()));
    const Image all(_vekISFOnRegErrorsSingleObject(f.map.get(), feats.get(), f.mask.get(), 6, 0.5f, 12.0f, 1.0f, 0.0f));
    const Image fast(_vekISFOnRegErrorsSingleObjectFast(f.map.get(), feats.get(), f.mask.get(), 6, 0.5f, 12.0f, 1.0f, 0.0f));
    // The old directory comes back before the label checks, so a failed assertion below cannot
    // leave the following tests running in the scratch directory.
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    std::set<int> allLabels, fastLabels;
    for (int p = 0; p < all->n; p++) {
        // Labels must be nonzero exactly where the mask is, in both directions: no hole inside the
        // object and no label spilling into the background.
        EXPECT_EQ(all->val[p] != 0, f.mask->val[p] != 0);
        if (all->val[p] != 0) allLabels.insert(all->val[p]);
        if (fast->val[p] != 0) fastLabels.insert(fast->val[p]);
    }
    ASSERT_GE(fastLabels.size(), 2u);  // one supervoxel grows from each dome
    // Strictly fewer labels show that the fast variant leaves out supervoxels which do not belong
    // to a dome.
    EXPECT_LT(fastLabels.size(), allLabels.size());
    // For positive labels, a highest label equal to the number of distinct labels means 1..n
    // without gaps. Labels {1, 3} would fail, with size 2 but highest value 3.
    EXPECT_EQ(*fastLabels.rbegin(), static_cast<int>(fastLabels.size()));
    // Each kept supervoxel touches a dome.
    std::set<int> touching;
    // The set gathered here is a subset of fastLabels by construction, so the comparison fails
    // exactly when some kept label never meets a voxel with a nonzero error.
    for (int p = 0; p < fast->n; p++)
        if (fast->val[p] != 0 && f.map->val[p] != 0) touching.insert(fast->val[p]);
    EXPECT_EQ(touching, fastLabels);
}

TEST(AnomalyDetection, DebugImagesThatCannotBeWrittenOnlyWarn) {
    // The object's intermediate images go to tmp/ of the working directory; where they cannot be
    // written (no directory, or a file that fails once opened) the supervoxels are the same.
    ObjectFixture f;
    // The inputs are built once and shared by the three runs, so the state of the tmp path is what
    // differs between them, apart from the random grid start.
    const MImage feats(vekBuildImageTemplateMImage(f.vol.get(), f.map.get()));
    const char *names[] = {"bin_mask_2",         "obj_img_2",   "obj_img_roi_2",          "domes_2",
                           "flat_region_masked_2", "domes_open_2", "domes_open_labeled_2", "seeds"};
    // The dome seeds (the flat region's grid starts from a random voxel), and whether the
    // supervoxels of the object cover it.
    const auto run = [&](const ScratchDir &dir, std::string *out) {
        // The guard must exist before the two library calls, since their tmp/ paths are relative
        // and resolve against the working directory of the moment.
        const WorkingDir cwd(dir.path());
        // Both results are declared outside the captured lambda, because they are still needed
        // after the capture of the standard output has ended.
        IntArray seeds;
        Image label;
        *out = stdoutOf([&] {
            seeds.reset(vekGridSamplingOnDomes(f.map.get(), f.mask.get(), 6, 1.0f, nullptr));
            label.reset(_vekISFOnRegErrorsSingleObject(f.map.get(), feats.get(), f.mask.get(), 6, 0.5f, 12.0f, 1.0f,
                                                       0.0f));
        });
        // The whole comparison is folded into one flag, so a wrong label image gives one failure
        // instead of one for each of its 840 voxels.
        bool covered = true;
        for (int p = 0; p < label->n; p++) covered = covered && (label->val[p] != 0) == (f.mask->val[p] != 0);
        EXPECT_TRUE(covered);
        // More than two seeds means that at least one came from the flat region besides the two
        // dome seeds.
        EXPECT_GT(seeds->n, 2);
        // The dome seeds come first in the array, one for each blob. Later entries depend on the
        // random grid start and would differ between runs, so they are left out of the result.
        return std::vector<int>(seeds->val, seeds->val + 2);
    };
    const ScratchDir open;
    std::string said;
    // This run with a writable directory is the reference for the two restricted runs. A new
    // scratch directory has no tmp entry, so the run also has to create it.
    const std::vector<int> want = run(open, &said);
    for (const char *name : names) EXPECT_EQ(access((open / "tmp/" + name + ".nii.gz").c_str(), F_OK), 0) << name;
    EXPECT_EQ(said.find("Cannot write"), std::string::npos) << said;

    const ScratchDir blocked;
    // With a plain file called tmp, neither creating the directory nor opening a path below it can
    // succeed, so the failure comes before any data is written.
    writeFile(blocked / "tmp", "a file where the directory would go");
    EXPECT_EQ(run(blocked, &said), want);
    EXPECT_NE(said.find("Cannot write file tmp/domes_open_labeled_2.nii.gz"), std::string::npos) << said;

    const ScratchDir full;
    ASSERT_EQ(mkdir((full / "tmp").c_str(), 0777), 0);
    // Opening /dev/full works but writing to it fails with a full-device error, so this reaches
    // the failure after the open. The links carry the names of the expected images, which makes
    // the writer land on the device.
    for (const char *name : names) ASSERT_EQ(symlink("/dev/full", (full / "tmp/" + name + ".nii.gz").c_str()), 0);
    EXPECT_EQ(run(full, &said), want);
    // The warning names the target file and then quotes the writer's own error in brackets, so
    // both parts are matched. The text after the quoted start is left open.
    EXPECT_NE(said.find("Cannot write file tmp/seeds.nii.gz (vekWriteImageNIfTIGZip: Cannot write file"),
              std::string::npos)
        << said;
    struct stat st;
    for (const char *name : names) {
        // lstat looks at the link itself. With stat the link would be followed to /dev/full and
        // the S_ISLNK test below could not succeed.
        ASSERT_EQ(lstat((full / "tmp/" + name + ".nii.gz").c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << name;  // the user's link is left alone
    }
}

TEST(AnomalyDetection, RefusesBadArguments) {
    // The sizes are chosen to clash: 9 voxels here, 4 in the weighting map and 12 in the other
    // image. The first two numbers reappear in one of the expected messages.
    const Image lab(vekCreateImage(3, 3, 1));
    for (int p = 0; p < 9; p++) lab->val[p] = 1;
    const FImage w(vekCreateFImage(2, 2, 1));
    const Image other(vekCreateImage(3, 4, 1));
    struct Case {
        // Wrapping the result in an owning type inside the lambda frees it if a call returns
        // instead of failing, and the test then reports the wrong message without a leak.
        std::function<void()> call;
        std::string want;
    } cases[] = {
        {[&] { FImage(vekComputeLinearAttenuationWeightsByEDT(lab.get(), 0.0f)); },
         "vekComputeLinearAttenuationWeightsByEDT: Maximum Attenuation Factor 0.000000 is out of range (0, 1.0]"},
        {[&] { FImage(vekComputeExponentialAttenuationWeightsByEDT(lab.get(), 1.5f, 1.0f)); },
         "vekComputeExponentialAttenuationWeightsByEDT: Maximum Attenuation Factor 1.500000 is out of range (0, 1.0]"},
        {[&] { FImage(vekComputeExponentialAttenuationWeightsByEDT(lab.get(), 0.5f, 0.0f)); },
         "vekComputeExponentialAttenuationWeightsByEDT: Exponent 0.000000 <= 0"},
        {[&] { Image(vekWeightedRegErrorMagnitude(lab.get(), lab.get(), w.get())); },
         "vekWeightedRegErrorMagnitude: Different number of voxels between the image: 9 and the weighting map: 4"},
        {[&] { Image(vekRegErrorMagnitude(lab.get(), other.get(), nullptr)); }, "vekRegErrorMagnitude: "},
        {[&] { Image(vekRegErrorMagnitude(nullptr, lab.get(), nullptr)); }, "vekRegErrorMagnitude: Image is NULL"},
    };
    for (const Case &c : cases) {
        const std::string got = fatalOf(c.call);
        // rfind with position 0 can match at the very start only, so this is a prefix test. An
        // entry that holds just the function name accepts any reason after it.
        EXPECT_EQ(got.rfind(c.want, 0), 0u) << got;
    }
}

namespace {

// The deleter carries the entry count because the array does not know its own length. The count
// must include the null entry 0. The library call wants the address of the array pointer, and the
// local parameter p serves for that.
struct DataSetArrayDel {
    int n;
    void operator()(vekDataSet **p) const { vekDestroyDataSetArray(&p, n, true); }
};
using DataSetArray = std::unique_ptr<vekDataSet *[], DataSetArrayDel>;

// n + 1 entries, entry 0 null and entries 1..n data sets of the given sizes.
DataSetArray dataSets(int n, int nsamples, int nfeats) {
    // The extra entry lets a supervoxel label index the array directly, so Z[label] is the data
    // set of that label and entry 0 stands for the background.
    DataSetArray Z(vekCreateDataSetArray(n + 1), DataSetArrayDel{n + 1});
    for (int l = 1; l <= n; l++) Z[l] = vekCreateDataSet(nsamples, nfeats);
    return Z;
}

// Labels 1 and 2 in the two halves of a 6 x 4 x 3 volume.
struct DescriptorFixture {
    Image img{vekCreateImage(6, 4, 3)}, svox{vekCreateImage(6, 4, 3)};
    DescriptorFixture() {
        for (int p = 0; p < img->n; p++) {
            // 37 and 50 have no common factor, so any 50 consecutive voxels take each value 0..49
            // once, and the 72 voxels cover the full range.
            img->val[p] = (p * 37) % 50;
            // The row length is 6, so p % 6 is the column: columns 0..2 get label 1 and columns
            // 3..5 label 2.
            svox->val[p] = p % 6 < 3 ? 1 : 2;
        }
    }
};

} // namespace

TEST(SupervoxelDataSets, DescriptorsRefuseDataSetsThatCannotTakeTheirRows) {
    const DescriptorFixture f;
    const ScratchDir dir;
    const WorkingDir cwd(dir.path()); // the VLBP code image goes to tmp/ of the working directory
    // Five features match none of the counts 4, 8 and 12 that the descriptors ask for below. They
    // do match the 5 bins of the single-supervoxel calls, which leaves the null argument as the
    // reason for refusal there.
    const DataSetArray Z = dataSets(2, 2, 5);
    // Four features agree with the 4 histogram bins, so the call with sample index 2 gets past the
    // feature check to the index check. The 3-bin call still clashes.
    const DataSetArray Z2 = dataSets(2, 2, 4);
    vekDestroyDataSet(&Z2[1]); // a null entry is skipped: the message names label 2
    // This image just has to be non-null, so that the last case is refused for its data set and
    // not for its image.
    const Image bin(vekCreateImage(6, 4, 3));
    struct Case {
        std::function<void()> call;
        std::string want;
    } cases[] = {
        {[&] { vekSupervoxelHistFeats(f.img.get(), f.svox.get(), Z.get(), 0, 4, 2); },
         "vekSupervoxelHistFeats: Number of Feats for Supervoxel DataSet [1] is != from the number of histogram "
         "bins: 5 != 4"},
        {[&] { vekSupervoxelBICFeats(f.img.get(), f.svox.get(), Z.get(), 0, 4, 2); },
         "vekSupervoxelBICFeats: Number of Feats for Supervoxel DataSet [1] is != from the number of BIC feats: 5 "
         "!= 8"},
        {[&] { vekSupervoxelLBPFeats(f.img.get(), f.svox.get(), Z.get(), 1, 4, 2); },
         "vekSupervoxelLBPFeats: Number of Feats for Supervoxel DataSet [1] is != from the number of LBP feats: 5 "
         "!= 12"},
        {[&] { vekSupervoxelVLBPFeats(f.img.get(), f.svox.get(), Z.get(), 1, 4, 2); },
         "vekSupervoxelVLBPFeats: Number of Feats for Supervoxel DataSet [1] is != from the number of LBP feats: 5 "
         "!= 4"},
        {[&] { vekSupervoxelTextureFeats(f.img.get(), f.img.get(), f.svox.get(), Z.get(), 0, 4, 2); },
         "vekSupervoxelTextureFeats: Number of Feats for Supervoxel DataSet [1] is != from the number of Hist feats "
         "+ VLBP feats: 5 != 8"},
        {[&] { vekSupervoxelHAAFeatsInAsymMap(f.img.get(), f.svox.get(), Z2.get(), 0, 3, 100, 2); },
         "vekSupervoxelHAAFeatsInAsymMap: Number of Feats for Supervoxel DataSet [2] is != from the number of "
         "histogram bins: 4 != 3"},
        {[&] { vekSupervoxelHistFeats(f.img.get(), f.svox.get(), Z2.get(), 2, 4, 2); },
         "vekSupervoxelHistFeats: Sample index 2 is outside the 2 samples of Supervoxel DataSet [2]"},
        {[&] { vekSupervoxelHistFeats(f.img.get(), f.svox.get(), nullptr, 0, 4, 2); },
         "vekSupervoxelHistFeats: Supervoxel DataSet array is NULL"},
        {[&] { vekSingleSupervoxelHistFeats(f.img.get(), nullptr, Z[1], 0, 5); },
         "vekSingleSupervoxelHistFeats: Dilated Image is NULL"},
        {[&] { vekSingleSupervoxelHistFeats(f.img.get(), bin.get(), nullptr, 0, 5); },
         "vekSingleSupervoxelHistFeats: Dataset is NULL"},
    };
    for (const Case &c : cases) EXPECT_EQ(fatalOf(c.call), c.want);
}

TEST(SupervoxelDataSets, DescriptorFillsOneSampleAndZerosLabelsPastTheImage) {
    const DescriptorFixture f;
    // There are three data sets but the image holds labels 1 and 2, so label 3 is the one past the
    // image.
    const DataSetArray Z = dataSets(3, 2, 4);
    // The row is filled with 7 beforehand, so that zeros found for label 3 prove the call cleared
    // it. New rows already hold 0 and would hide a skipped label.
    for (int l = 1; l <= 3; l++) std::fill_n(Z[l]->sample[1].feat, 4, 7.0f);
    vekSupervoxelHistFeats(f.img.get(), f.svox.get(), Z.get(), 1, 4, 3);
    for (int l = 1; l <= 3; l++) {
        float sum = 0.0f;
        for (int b = 0; b < 4; b++) {
            sum += Z[l]->sample[1].feat[b];
            EXPECT_EQ(Z[l]->sample[0].feat[b], 0.0f); // the other sample is left alone
        }
        // The histogram is normalised by the supervoxel's size: the bins of labels 1 and 2 add up
        // to 1, while label 3 has no voxels and stays at 0.
        EXPECT_FLOAT_EQ(sum, l < 3 ? 1.0f : 0.0f) << l;
    }
    // Values 0..49 of 4096 / 4 wide bins: everything in bin 0.
    EXPECT_EQ(Z[2]->sample[1].feat[0], 1.0f);
}

TEST(SupervoxelDataSets, ReferenceTablesRefuseWhatTheyCannotStore) {
    // Two training files plus the test image make three rows, so a data set needs 3 samples. Z has
    // 3 and short_ has 2.
    const FileSet files(vekInitFileSet(2, "a.nii.gz", "b.nii.gz"));
    const DataSetArray Z = dataSets(2, 3, 1);
    const DataSetArray short_ = dataSets(1, 2, 1);
    const std::string cases[][2] = {
        {"t,1.nii.gz", "Path t,1.nii.gz cannot be stored in a reference table: it holds ',' or a line break"},
        {"t\n.nii.gz", "Path t\n.nii.gz cannot be stored in a reference table: it holds ',' or a line break"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(fatalOf([&] { vekBuildRefDataSupervoxelDataSets(Z.get(), 2, c[0].c_str(), "s.nii.gz", files.get()); }),
                  "vekBuildRefDataSupervoxelDataSets: " + c[1]);
        EXPECT_EQ(Z[1]->ref_data, nullptr); // refused before any data set changed
    }
    // The paths "t" and "s" can be stored, so this call passes the path check and is refused for
    // its sample count, 2 where 2 + 1 = 3 are needed.
    EXPECT_EQ(fatalOf([&] { vekBuildRefDataSupervoxelDataSets(short_.get(), 1, "t", "s", files.get()); }),
              "vekBuildRefDataSupervoxelDataSets: Number of samples for Supervoxel DataSet [1] is != from the number "
              "of training samples + 1 ==> 2 ! 3");
}

} // namespace anomaly_detection
