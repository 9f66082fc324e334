// The data-set and sample records: layout, creation, release, growth, copies, reference data,
// status bits, counting, comparison and the information print.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dataset/dataset_helpers.hpp"
#include "vekCSV.h"
#include "vekFileSet.h"
#include "vekImage.h"
#include "vek_test.hpp"

namespace datasets {

namespace {

using vek::test::DataSet;
using vek::test::dataSetOf;
using vek::test::fatalOf;
using vek::test::stdoutOf;

// Checks the data-set records through the public calls: compile-time asserts fix the layout, then
// each test builds small sets of its own and compares fields, fatal messages and printed text. No
// state is shared between tests, so they can run in any order. DataSet owners do most of the
// releasing; a raw pointer is taken out where a particular destroyer is under test or a set only
// borrows its vectors. stdoutOf captures printed text, and in places just keeps an expected notice
// out of the test output.
struct ImageDeleter {
    void operator()(vekImage *img) const noexcept { vekDestroyImage(&img); }
};
using Image = std::unique_ptr<vekImage, ImageDeleter>;

// Field order and types are the records' contract with every later subsystem and with callers
// that mirror them.
static_assert(sizeof(vekSample) == 48);
// The offsets assume 8-byte pointers. The two flags take bytes 32 and 33, two bytes of padding
// follow, and the next int starts at 36. The status at 44 ends the record at 48.
static_assert(offsetof(vekSample, projection) == 8 && offsetof(vekSample, truelabel) == 16 &&
              offsetof(vekSample, group) == 28 && offsetof(vekSample, isSupervised) == 32 &&
              offsetof(vekSample, isLabelPropagated) == 33 && offsetof(vekSample, numberTimesChecked) == 36 &&
              offsetof(vekSample, weight) == 40 && offsetof(vekSample, status) == 44);
// nfeats at 16 leaves room for exactly two 8-byte pointers in front of it.
static_assert(offsetof(vekFeatSpaceParam, nfeats) == 16 && offsetof(vekFeatSpaceParam, w) == 24 &&
              offsetof(vekFeatSpaceParam, R) == 40 && sizeof(vekFeatSpaceParam) == 56);
// fsp is embedded, not pointed to: it starts at 72 and takes 56 bytes, which puts data at 128. A
// change to vekFeatSpaceParam would therefore move data and projection as well.
static_assert(offsetof(vekDataSet, capacity) == 8 && offsetof(vekDataSet, ntrainsamples) == 28 &&
              offsetof(vekDataSet, vekArcWeight) == 32 && offsetof(vekDataSet, function_number) == 40 &&
              offsetof(vekDataSet, alpha) == 48 && offsetof(vekDataSet, ref_data_type) == 56 &&
              offsetof(vekDataSet, ref_data) == 64 && offsetof(vekDataSet, fsp) == 72 &&
              offsetof(vekDataSet, data) == 128 && offsetof(vekDataSet, projection) == 136);

// Covers three ways to start: a normal set, one with no samples, and one whose samples have no
// vectors yet.
TEST(DataSetRecord, NewSetHasItsDefaultsAndRowsInOneMatrix) {
    DataSet Z(vekCreateDataSet(3, 2));
    EXPECT_EQ(Z->capacity, 3);
    EXPECT_EQ(Z->nsamples, 3);
    EXPECT_EQ(Z->nfeats, 2);
    EXPECT_EQ(Z->function_number, 1);
    // The distance function and its number are kept as a pair, so 1 has to go with vekDistance1.
    EXPECT_EQ(Z->vekArcWeight, &vekDistance1);
    EXPECT_EQ(Z->alpha[0], 1.0f);
    EXPECT_EQ(Z->alpha[1], 1.0f);
    EXPECT_EQ(Z->ref_data_type, VEK_REF_DATA_NULL);
    ASSERT_NE(Z->data, nullptr);
    EXPECT_TRUE(Z->data->allocated);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(Z->sample[i].id, -1);
        EXPECT_EQ(Z->sample[i].status, static_cast<unsigned>(VEK_UNKNOWN));
        EXPECT_EQ(Z->sample[i].truelabel, 0);
        // The samples point into the matrix and own nothing: with 2 features, sample 2 starts at
        // val + 4. Code that frees feat for such a set would break the matrix.
        EXPECT_EQ(Z->sample[i].feat, Z->data->val + 2 * i);
    }
    EXPECT_EQ(Z->sample[2].feat, Z->sample[1].feat + 2);

    // Zero samples is a valid size; only negative sizes are refused, as the next test shows.
    DataSet empty(vekCreateDataSet(0, 5));
    EXPECT_EQ(empty->nsamples, 0);
    EXPECT_EQ(empty->capacity, 0);

    // Capacity is 0 although there are 4 samples, since it counts rows of a matrix and this set
    // has none. The caller has to supply each vector.
    DataSet bare(vekCreateDataSetWithoutFeatsVector(4, 3));
    EXPECT_EQ(bare->capacity, 0);
    EXPECT_EQ(bare->data, nullptr);
    EXPECT_EQ(bare->sample[3].feat, nullptr);
    EXPECT_EQ(bare->sample[3].id, -1);
    // The owner gives the set up because its deleter would call vekDestroyDataSet, and here the
    // destroyer for sets without vectors is to be checked. It also sets the caller's pointer to
    // null.
    vekDataSet *raw = bare.release();
    vekDestroyDataSetWithoutFeatVectors(&raw);
    EXPECT_EQ(raw, nullptr);
}

// The messages are compared to the last character, and these end in a newline while most others in
// these tests do not.
TEST(DataSetRecord, NegativeSizesAreRefused) {
    EXPECT_EQ(fatalOf([] { vekCreateDataSet(-1, 2); }), "vekCreateDataSet: Invalid Number of Samples: -1 < 0\n");
    EXPECT_EQ(fatalOf([] { vekCreateDataSet(2, -1); }), "vekCreateDataSet: Invalid Number of Feats: -1 < 0\n");
    EXPECT_EQ(fatalOf([] { vekCreateDataSetWithoutFeatsVector(-3, 1); }),
              "vekCreateDataSetWithoutFeatsVector: Invalid Number of Samples: -3 < 0\n");
}

TEST(DataSetRecord, DestroyAcceptsNullAndZeroFilledRecords) {
    // Both a null pointer and a null address must be accepted, so that clean-up code can run
    // whether or not a set was made.
    vekDataSet *none = nullptr;
    vekDestroyDataSet(&none);
    vekDestroyDataSet(nullptr);
    vekDestroyDataSetWithoutFeatVectors(&none);
    // In a record of zeros every pointer is null and every count is 0. The destroyers must cope
    // with the missing matrix, alpha and reference data and still null the caller's pointer.
    auto *zero = static_cast<vekDataSet *>(std::calloc(1, sizeof(vekDataSet)));
    vekDestroyDataSet(&zero);
    EXPECT_EQ(zero, nullptr);
    zero = static_cast<vekDataSet *>(std::calloc(1, sizeof(vekDataSet)));
    vekGeneralDestroyDataSet(&zero, true);
    EXPECT_EQ(zero, nullptr);

    vekDataSet **array = vekCreateDataSetArray(3);
    // Only the middle slot is filled, so the array destroyer has to pass over null entries on both
    // sides of it.
    array[1] = vekCreateDataSet(2, 2);
    vekDestroyDataSetArray(&array, 3, true);
    EXPECT_EQ(array, nullptr);
}

TEST(DataSetRecord, SamplesOwningTheirVectorsAreFreedOneByOne) {
    vekDataSet *Z = vekCreateDataSetWithoutFeatsVector(2, 3);
    // Each sample gets a block of its own with no matrix behind it. The true flag below tells the
    // destroyer that these vectors belong to the set.
    for (int i = 0; i < 2; i++) Z->sample[i].feat = static_cast<float *>(std::calloc(3, sizeof(float)));
    vekGeneralDestroyDataSet(&Z, true); // the leak checker sees any vector left behind
    EXPECT_EQ(Z, nullptr);
}

TEST(DataSetGrowth, AppendingToAFullSetDoublesItsCapacityAndKeepsTheRows) {
    DataSet Z = dataSetOf({{1, 2}, {3, 4}}, 2);
    // The vector is on the stack, so the set must copy its values; keeping the pointer would leave
    // it dangling and the destroyer with memory it cannot free.
    float values[2] = {5, 6};
    vekSample s{};
    s.feat = values;
    s.truelabel = 7;
    s.id = 9;
    s.status = VEK_TRAIN;
    s.numberTimesChecked = 4;
    // The set was full at 2 of 2, so this append first doubles the capacity to 4 and then fills
    // row 2.
    vekAddSampleDataset(Z.get(), s);
    EXPECT_EQ(Z->capacity, 4);
    EXPECT_EQ(Z->nsamples, 3);
    // The matrix reports the rows in use, 3, and 3 * 2 = 6 values, not the 4 rows it has room for.
    EXPECT_EQ(Z->data->nrows, 3);
    EXPECT_EQ(Z->data->n, 6);
    const float expected[3][2] = {{1, 2}, {3, 4}, {5, 6}};
    for (int i = 0; i < 3; i++) {
        // Growing may move the buffer, so the vector of each older sample has to be pointed into
        // the new one; a stale pointer would fail here.
        EXPECT_EQ(Z->sample[i].feat, Z->data->val + 2 * i);
        EXPECT_EQ(Z->sample[i].feat[0], expected[i][0]);
        EXPECT_EQ(Z->sample[i].feat[1], expected[i][1]);
    }
    EXPECT_EQ(Z->sample[2].truelabel, 7);
    EXPECT_EQ(Z->sample[2].id, 9);
    EXPECT_EQ(Z->sample[2].status, static_cast<unsigned>(VEK_TRAIN));
    EXPECT_EQ(Z->sample[2].numberTimesChecked, 0); // not copied
    EXPECT_EQ(Z->sample[3].feat, nullptr);         // a spare record is zero

    // A sample of the set itself: its vector lies in the buffer that growing moves.
    vekAddSampleDataset(Z.get(), Z->sample[0]);
    // The append before this filled the fourth place. This one finds 4 of 4 used and grows to 8
    // while its source vector still lies in the old buffer, so the values must be saved or the
    // buffer kept until they are copied.
    vekAddSampleDataset(Z.get(), Z->sample[1]);
    EXPECT_EQ(Z->capacity, 8);
    EXPECT_EQ(Z->sample[4].feat[0], 3.0f);
    EXPECT_EQ(Z->sample[4].feat[1], 4.0f);

    // A sample without a vector leaves its row as it is (zero).
    vekSample bare{};
    // Sample 5 lands in a row added by the last growth, so reading 0 also shows that new rows are
    // cleared.
    vekAddSampleDataset(Z.get(), bare);
    EXPECT_EQ(Z->sample[5].feat[0], 0.0f);

    DataSet empty(vekCreateDataSet(0, 2));
    // Doubling 0 would stay 0, so an empty set has to grow to 1 instead.
    vekAddSampleDataset(empty.get(), s);
    EXPECT_EQ(empty->capacity, 1);
    EXPECT_EQ(empty->sample[0].feat[1], 6.0f);

    // A request for 3 is below the present 8 and must not shrink the set.
    vekGrowDataset(Z.get(), 3); // already large enough
    EXPECT_EQ(Z->capacity, 8);
}

TEST(DataSetGrowth, SetsThatDoNotOwnTheirValuesGetAMatrixOfTheirOwn) {
    DataSet Z = dataSetOf({{1, 2}, {3, 4}}, 2);
    // Shared matrix: growth copies, the source stays as it was.
    DataSet shared(vekCopyDataSet(Z.get(), false));
    // An explicit request gives exactly the capacity asked for, 5, and not a doubled one.
    vekGrowDataset(shared.get(), 5);
    EXPECT_TRUE(shared->data->allocated);
    EXPECT_NE(shared->data->val, Z->data->val);
    // Before the growth this write would have changed Z too, as both sets used one matrix.
    shared->sample[1].feat[0] = 30;
    EXPECT_EQ(Z->sample[1].feat[0], 3.0f);
    EXPECT_EQ(shared->sample[0].feat[1], 2.0f);
    EXPECT_EQ(shared->capacity, 5);

    // No matrix: the vectors pointed at are copied in.
    DataSet bare(vekCreateDataSetWithoutFeatsVector(2, 2));
    // The rows are swapped on purpose: sample 0 points at (3, 4) and sample 1 at (1, 2). A copy
    // that followed the source matrix instead of the pointers would give the wrong order.
    bare->sample[0].feat = Z->sample[1].feat;
    bare->sample[1].feat = Z->sample[0].feat;
    float extra[2] = {9, 8};
    vekSample s{};
    s.feat = extra;
    vekAddSampleDataset(bare.get(), s);
    EXPECT_EQ(bare->nsamples, 3);
    // Only a lower bound is checked, as the growth from capacity 0 with 2 samples is not fixed
    // here.
    EXPECT_GE(bare->capacity, 3);
    EXPECT_EQ(bare->sample[0].feat[0], 3.0f);
    EXPECT_EQ(bare->sample[1].feat[0], 1.0f);
    EXPECT_EQ(bare->sample[2].feat[1], 8.0f);
    // The set now has a matrix of its own, with sample 0 at its start, so the ordinary deleter is
    // the right one for it.
    EXPECT_EQ(bare->sample[0].feat, bare->data->val);
}

TEST(DataSetCopy, CopiesShareOrOwnTheirFeaturesAsAsked) {
    DataSet Z = dataSetOf({{1, 2}, {3, 4}, {5, 6}}, 2);
    Z->nclasses = 2;
    Z->ngroups = 3;
    Z->ntrainsamples = 1;
    Z->alpha[1] = 0.5f;
    // alpha[1] was set before this call, and the copy is later expected to hold 0.5, so choosing a
    // distance must leave the weights alone.
    vekSetDistanceFunction(Z.get(), 6);
    Z->sample[1].truelabel = 2;
    Z->sample[1].group = 3;
    Z->sample[1].status = VEK_TRAIN;
    Z->sample[1].isSupervised = true;
    Z->sample[1].numberTimesChecked = 5;
    Z->sample[1].weight = 0.25f;
    Z->fsp.nfeats = 2;
    Z->fsp.mean = static_cast<float *>(std::calloc(2, sizeof(float)));
    Z->fsp.mean[1] = 1.5f;
    // One column and two rows, as columns are given first. That fits 2 features and 1 component,
    // and the copy is checked for 2 rows below.
    Z->fsp.R = vekCreateMatrix(1, 2);
    Z->fsp.ncomps = 1;
    Z->projection = vekCreateDoubleMatrix(2, 3);
    // Index 5 is the last of 2 * 3 values, so finding it in the copy shows that the whole matrix
    // was taken over.
    Z->projection->val[5] = 2.5;

    DataSet shared(vekCopyDataSet(Z.get(), false));
    // The flag marks a borrowed matrix. It is what lets the destroyer below release the copy
    // without freeing the values of Z.
    EXPECT_FALSE(shared->data->allocated);
    // The write goes through to Z, so from here on its row 2 is (5, 60), and the later copies are
    // expected to hold 60, not 6.
    shared->sample[2].feat[1] = 60;
    EXPECT_EQ(Z->sample[2].feat[1], 60.0f);
    vekDataSet *raw = shared.release();
    vekDestroyDataSet(&raw);
    EXPECT_EQ(Z->sample[2].feat[1], 60.0f); // the source's values survive

    DataSet own(vekCopyDataSet(Z.get(), true));
    own->sample[0].feat[0] = 10;
    EXPECT_EQ(Z->sample[0].feat[0], 1.0f);
    EXPECT_EQ(own->sample[2].feat[1], 60.0f);
    EXPECT_EQ(own->function_number, 6);
    EXPECT_EQ(own->vekArcWeight, &vekDistance6);
    EXPECT_EQ(own->alpha[1], 0.5f);
    // Equal values are not enough: alpha, like the mean further down, needs its own memory, or
    // destroying both sets would free it twice.
    EXPECT_NE(own->alpha, Z->alpha);
    EXPECT_EQ(own->nclasses, 2);
    EXPECT_EQ(own->ngroups, 3);
    EXPECT_EQ(own->ntrainsamples, 1);
    EXPECT_EQ(own->sample[1].truelabel, 2);
    EXPECT_EQ(own->sample[1].group, 3);
    EXPECT_TRUE(own->sample[1].isSupervised);
    // The source had 5. The counter starts again at 0 in a copy, just as it does for an appended
    // sample.
    EXPECT_EQ(own->sample[1].numberTimesChecked, 0);
    EXPECT_EQ(own->sample[1].weight, 0.25f);
    // The sample's own projection pointer is left null even though the projection matrix of the
    // set is copied.
    EXPECT_EQ(own->sample[1].projection, nullptr);
    EXPECT_EQ(own->fsp.mean[1], 1.5f);
    EXPECT_NE(own->fsp.mean, Z->fsp.mean);
    EXPECT_EQ(own->fsp.nfeats, 2);
    EXPECT_EQ(own->fsp.ncomps, 1);
    EXPECT_EQ(own->fsp.R->nrows, 2);
    EXPECT_EQ(own->projection->val[5], 2.5);

    // A set without a matrix: copied features become a matrix, shared ones stay the pointers.
    DataSet bare(vekCreateDataSetWithoutFeatsVector(2, 2));
    // Sample 0 takes row 2 of Z and sample 1 takes row 0, so the copies must follow the pointers
    // and not the order of rows in Z.
    bare->sample[0].feat = Z->sample[2].feat;
    bare->sample[1].feat = Z->sample[0].feat;
    DataSet owned(vekCopyDataSet(bare.get(), true));
    ASSERT_NE(owned->data, nullptr);
    EXPECT_EQ(owned->sample[0].feat[1], 60.0f);
    EXPECT_EQ(owned->sample[1].feat, owned->data->val + 2);
    DataSet pointers(vekCopyDataSet(bare.get(), false));
    EXPECT_EQ(pointers->data, nullptr);
    EXPECT_EQ(pointers->sample[1].feat, Z->sample[0].feat);
    // These two sets only borrow rows of Z, so they go to the destroyer that leaves the vectors
    // alone.
    raw = pointers.release();
    vekDestroyDataSetWithoutFeatVectors(&raw);
    raw = bare.release();
    vekDestroyDataSetWithoutFeatVectors(&raw);

    vekMatrix *M = vekDataSetToFeatureMatrix(Z.get());
    EXPECT_EQ(M->nrows, 3);
    // Rows are stored one after another, so index 5 is row 2, column 1.
    EXPECT_EQ(M->val[5], 60.0f);
    vekDestroyMatrix(&M);
}

TEST(DataSetCopy, ClassificationResultsNeedTheSameSamples) {
    DataSet a = dataSetOf({{0}, {1}}, 1);
    DataSet b = dataSetOf({{0}, {1}}, 1);
    a->sample[1].label = 4;
    a->sample[1].weight = 2;
    a->sample[1].status = VEK_TEST;
    a->ngroups = 2;
    // The group counts differ at this point, 2 against 0, and the copy is still accepted; the
    // target takes over the count.
    vekCopyClassifResult(a.get(), b.get());
    EXPECT_EQ(b->sample[1].label, 4);
    EXPECT_EQ(b->sample[1].status, static_cast<unsigned>(VEK_TEST));
    EXPECT_EQ(b->ngroups, 2);
    // The class counts are now 3 and 0, which alone makes the two sets incompatible.
    a->nclasses = 3;
    EXPECT_EQ(fatalOf([&] { vekCopyClassifResult(a.get(), b.get()); }), "vekCopyClassifResult: Incompatible datasets");
}

TEST(DataSetRefData, SetRefDataChecksTheCountCopiesAndNumbersTheSamples) {
    DataSet Z(vekCreateDataSet(99, 1));
    Image hundred(vekCreateImage(10, 10, 1));
    // The image has 10 * 10 * 1 = 100 pixels for 99 samples. One pixel must stand for one sample,
    // so even a difference of one is refused.
    EXPECT_EQ(fatalOf([&] { vekSetRefData(Z.get(), hundred.get(), VEK_REF_DATA_IMAGE); }),
              "vekSetRefData: Number of Pixels/Voxels from the Ref. Image is != from the Number of Samples: 100 != 99");
    EXPECT_EQ(fatalOf([&] { vekSetRefData(Z.get(), nullptr, VEK_REF_DATA_IMAGE); }),
              "vekSetRefData: Reference Data is NULL");
    // The value 9 is outside the supported kinds and has to be refused by name, not treated as one
    // of them.
    EXPECT_EQ(fatalOf([&] { vekSetRefData(Z.get(), hundred.get(), static_cast<vekRefDataType>(9)); }),
              "vekSetRefData: Setting this Ref. Data Type not implemented yet");

    DataSet W(vekCreateDataSet(100, 1));
    hundred->val[42] = 7;
    vekSetRefData(W.get(), hundred.get(), VEK_REF_DATA_IMAGE);
    hundred.reset(); // the data set holds its own copy
    EXPECT_EQ(W->ref_data_type, VEK_REF_DATA_IMAGE);
    EXPECT_EQ(static_cast<vekImage *>(W->ref_data)->val[42], 7);
    for (int i = 0; i < 100; i++) EXPECT_EQ(W->sample[i].id, i);

    // Setting the set's own reference data again replaces it by a copy of itself.
    const std::string out = stdoutOf([&] { vekSetRefData(W.get(), W->ref_data, VEK_REF_DATA_IMAGE); });
    EXPECT_NE(out.find("Deallocating an existent reference data"), std::string::npos);
    EXPECT_EQ(static_cast<vekImage *>(W->ref_data)->val[42], 7);

    // The table has 200 cells but is accepted for 100 samples, so rows are what is counted against
    // the samples.
    vekCSV *csv = vekCreateCSV(100, 2);
    std::strcpy(csv->data[3][1], "cell");
    // Replacing the image prints a notice, which is captured here to keep the test output quiet.
    stdoutOf([&] { vekSetRefData(W.get(), csv, VEK_REF_DATA_CSV); });
    vekDestroyCSV(&csv);
    EXPECT_STREQ(static_cast<vekCSV *>(W->ref_data)->data[3][1], "cell");

    vekFileSet *files = vekCreateFileSet(3);
    DataSet three(vekCreateDataSet(2, 1));
    EXPECT_EQ(fatalOf([&] { vekSetRefData(three.get(), files, VEK_REF_DATA_FILESET); }),
              "vekSetRefData: Number of Files from the File Set is != from the Number of Samples: 3 != 2");
    vekDestroyFileSet(&files);

    // A null pointer is an error for an image but is right for the null kind, which clears the
    // reference data and its type.
    stdoutOf([&] { vekSetRefData(W.get(), nullptr, VEK_REF_DATA_NULL); });
    EXPECT_EQ(W->ref_data, nullptr);
    EXPECT_EQ(W->ref_data_type, VEK_REF_DATA_NULL);
}

TEST(DataSetRefData, CopyRefDataTakesAnyCountAndRefusesUnknownKinds) {
    DataSet Z(vekCreateDataSet(3, 1));
    Image img(vekCreateImage(2, 2, 1));
    // Four pixels for 3 samples are accepted, and the ids stay at -1: unlike vekSetRefData, this
    // call neither checks the count nor numbers the samples.
    vekCopyRefData(Z.get(), img.get(), VEK_REF_DATA_IMAGE);
    EXPECT_EQ(Z->sample[0].id, -1);
    EXPECT_EQ(static_cast<vekImage *>(Z->ref_data)->n, 4);
    // With null data the old reference is dropped, but the kind stays at image although CSV was
    // passed. Callers must look at ref_data before trusting the kind.
    stdoutOf([&] { vekCopyRefData(Z.get(), nullptr, VEK_REF_DATA_CSV); });
    EXPECT_EQ(Z->ref_data, nullptr);
    EXPECT_EQ(Z->ref_data_type, VEK_REF_DATA_IMAGE);
    EXPECT_EQ(fatalOf([&] { vekCopyRefData(Z.get(), img.get(), VEK_REF_DATA_NULL); }),
              "vekCopyRefData: Setting this Ref. Data Type not implemented yet");
    // Data with the null kind is an inconsistent state made by hand: the destroyer cannot tell how
    // to release it and stops.
    Z->ref_data = vekCopyImage(img.get());
    Z->ref_data_type = VEK_REF_DATA_NULL;
    EXPECT_EQ(fatalOf([&] { vekDestroyRefData(Z.get()); }),
              "vekDestroyRefData: Destroyer for the Ref. Data Type not implemented yet");
    // The true kind is restored so that the owner of Z can release the image when the test ends.
    Z->ref_data_type = VEK_REF_DATA_IMAGE;
}

TEST(DataSetStatus, StatusOperationsKeepTheTrainingCount) {
    DataSet Z(vekCreateDataSet(4, 1));
    vekSetStatus(Z.get(), VEK_TRAIN | VEK_SUPERVISED);
    EXPECT_EQ(Z->ntrainsamples, 4);
    EXPECT_TRUE(vekIsTrainingDataSet(Z.get()));
    // Adding a second bit keeps the first, so each sample is now both training and test, and the
    // training count stays 4.
    vekAddStatus(Z.get(), VEK_TEST);
    EXPECT_EQ(Z->ntrainsamples, 4);
    EXPECT_EQ(Z->sample[3].status, static_cast<unsigned>(VEK_TRAIN | VEK_SUPERVISED | VEK_TEST));
    vekRemoveStatus(Z.get(), VEK_TRAIN);
    EXPECT_EQ(Z->ntrainsamples, 0);
    EXPECT_TRUE(vekIsTestingDataSet(Z.get()));
    EXPECT_EQ(Z->sample[0].status, static_cast<unsigned>(VEK_SUPERVISED | VEK_TEST));

    // The set holds sample indices counted from 0, so these are the second and fourth samples.
    vekSet *S = nullptr;
    vekInsertSet(&S, 1);
    vekInsertSet(&S, 3);
    vekSetStatusForSet(Z.get(), S, VEK_TRAIN);
    EXPECT_EQ(Z->ntrainsamples, 2);
    // The mask matches a sample that has at least one of its bits. Samples 0 and 2 count through
    // TEST and 1 and 3 through TRAIN, which makes 4.
    EXPECT_EQ(vekCountSamples(Z.get(), VEK_TRAIN | VEK_TEST), 4); // either bit, each sample once
    EXPECT_EQ(vekCountSamples(Z.get(), VEK_TRAIN), 2);
    // Index 4 is one past the last sample, the smallest index that must be refused.
    vekInsertSet(&S, 4);
    EXPECT_EQ(fatalOf([&] { vekSetStatusForSet(Z.get(), S, VEK_TEST); }),
              "vekSetStatusForSet: Sample 4 is outside the data set of 4 samples");
    vekDestroySet(&S);

    Z->sample[2].label = 3;
    Z->sample[2].weight = 1;
    Z->sample[2].truelabel = 2;
    // A reset clears results, that is status, label and weight, but keeps the true label, which is
    // given data and could not be computed again.
    vekResetDataSet(Z.get());
    EXPECT_EQ(Z->sample[2].status, static_cast<unsigned>(VEK_UNKNOWN));
    EXPECT_EQ(Z->sample[2].label, 0);
    EXPECT_EQ(Z->sample[2].weight, 0.0f);
    EXPECT_EQ(Z->sample[2].truelabel, 2);
    EXPECT_EQ(Z->ntrainsamples, 0);
    // Writing status directly bypasses the count, which stays at 0 until it is brought up to date.
    // The extra error bit does not keep the sample from counting as training.
    Z->sample[0].status = VEK_TRAIN | VEK_ERROR;
    EXPECT_EQ(vekUpdateNumbTrainSamples(Z.get()), 1);
    EXPECT_EQ(Z->ntrainsamples, 1);
}

TEST(DataSetCounts, ClassesGroupsAndPerClassCounts) {
    DataSet Z(vekCreateDataSet(3, 1));
    vek::test::setTrueLabels(Z.get(), {2, 5, 5});
    // The result is the largest true label, not the number of different ones: labels 2, 5, 5 give
    // 5, not 2.
    EXPECT_EQ(vekCountNumberOfClassesDataSet(Z.get()), 5);
    EXPECT_EQ(Z->nclasses, 5);
    EXPECT_TRUE(vekIsSupervisedDataSet(Z.get()));

    vek::test::setTrueLabels(Z.get(), {1, 3, 3});
    Z->nclasses = 3;
    int *counts = vekCountSamplesPerClassDataSet(Z.get());
    // The array is indexed by the label itself and has nclasses + 1 entries, so the unused class 2
    // shows as 0 and slot 0 is always there.
    EXPECT_EQ(std::vector<int>(counts, counts + 4), (std::vector<int>{0, 1, 0, 2}));
    std::free(counts);
    // With 2 classes the array would end at index 2, so label 3 has no slot and is refused instead
    // of being written past the end.
    Z->nclasses = 2;
    EXPECT_EQ(fatalOf([&] { std::free(vekCountSamplesPerClassDataSet(Z.get())); }),
              "vekCountSamplesPerClassDataSet: Sample 1 has true label 3, above the number of classes 2");

    Z->sample[0].group = 0;
    Z->sample[1].group = 2;
    Z->sample[2].group = 2;
    EXPECT_EQ(vekCountNumberOfGroupsDataSet(Z.get()), 2);
    counts = vekCountSamplesPerGroupDataSet(Z.get());
    // Sample 0 is in group 0, yet slot 0 is 0: samples without a group are left out of the counts.
    EXPECT_EQ(std::vector<int>(counts, counts + 3), (std::vector<int>{0, 0, 2}));
    std::free(counts);

    EXPECT_EQ(vekCountSamplesTrueLabel(Z.get(), 3, VEK_ALL), 2);
    // No label was assigned and no status set, so all 3 samples match label 0 with the unknown
    // status, and none matches once training is asked for.
    EXPECT_EQ(vekCountSamplesLabel(Z.get(), 0, VEK_UNKNOWN), 3);
    EXPECT_EQ(vekCountSamplesLabel(Z.get(), 0, VEK_TRAIN), 0);

    vekIntArray *labels = vekGetDataSetTrueLabels(Z.get());
    EXPECT_EQ(std::vector<int>(labels->val, labels->val + labels->n), (std::vector<int>{1, 3, 3}));
    vekDestroyIntArray(&labels);

    DataSet empty(vekCreateDataSet(0, 2));
    // Only the fact that it stops is checked here; the wording is left open.
    EXPECT_NE(fatalOf([&] { vekCountNumberOfClassesDataSet(empty.get()); }), "");
}

TEST(DataSetCounts, WeightsAndArraysOfSets) {
    DataSet Z(vekCreateDataSet(3, 2));
    Z->sample[0].weight = -1;
    Z->sample[2].weight = 4;
    float lo = 0, hi = 0;
    // Sample 1 keeps its weight of 0 and lies between the two ends, so neither result comes from
    // it.
    vekGetMinMaxWeightInDataSet(Z.get(), &lo, &hi);
    EXPECT_EQ(lo, -1.0f);
    EXPECT_EQ(hi, 4.0f);
    DataSet empty(vekCreateDataSet(0, 2));
    EXPECT_EQ(fatalOf([&] { vekGetMinMaxWeightInDataSet(nullptr, &lo, &hi); }),
              "vekGetMinMaxWeightInDataSet: Dataset is NULL");
    // The minimum pointer is null as well, so this also fixes the order of the checks: an empty
    // set is reported before a missing result pointer.
    EXPECT_EQ(fatalOf([&] { vekGetMinMaxWeightInDataSet(empty.get(), nullptr, &hi); }),
              "vekGetMinMaxWeightInDataSet: Dataset is Empty (no samples)");
    EXPECT_EQ(fatalOf([&] { vekGetMinMaxWeightInDataSet(Z.get(), nullptr, nullptr); }),
              "vekGetMinMaxWeightInDataSet: Reference for Min Weight is NULL");
    EXPECT_EQ(fatalOf([&] { vekGetMinMaxWeightInDataSet(Z.get(), &lo, nullptr); }),
              "vekGetMinMaxWeightInDataSet: Reference for Max Weight is NULL");

    DataSet other(vekCreateDataSet(5, 2));
    DataSet wide(vekCreateDataSet(1, 3));
    vekDataSet *none[3] = {nullptr, nullptr, nullptr};
    EXPECT_EQ(vekGetFirstDataSetIndexFromArray(none, 3), -1);
    EXPECT_EQ(vekGetTotalNumberOfSamplesFromDataSets(none, 3), 0);
    // Null slots are skipped: the first set is at index 1, and the total is 3 + 5 = 8.
    vekDataSet *some[4] = {nullptr, Z.get(), nullptr, other.get()};
    EXPECT_EQ(vekGetFirstDataSetIndexFromArray(some, 4), 1);
    EXPECT_EQ(vekGetTotalNumberOfSamplesFromDataSets(some, 4), 8);
    // Sets may differ in size but not in features. The new one has 3 against the 2 of the first.
    some[2] = wide.get();
    EXPECT_EQ(fatalOf([&] { vekGetTotalNumberOfSamplesFromDataSets(some, 4); }),
              "vekGetTotalNumberOfSamplesFromDataSets: Datasets with different number of feats: 2, 3");
}

TEST(DataSetCompare, SamplesAndSetsCompareFieldByField) {
    DataSet a = dataSetOf({{1, 2}, {3, 4}}, 2);
    DataSet b = dataSetOf({{1, 2}, {3, 4}}, 2);
    // The check sits inside the captured call, so one run tests both the result and the printed
    // lines, which give the two values and their absolute difference.
    std::string out = stdoutOf([&] { EXPECT_TRUE(vekCompareSamples(&a->sample[1], &b->sample[1], 2)); });
    EXPECT_EQ(out, "3.000000 3.000000 --> 0.000000\n4.000000 4.000000 --> 0.000000\n");
    b->sample[1].group = 1;
    EXPECT_FALSE(vekCompareSamples(&a->sample[1], &b->sample[1], 2));
    b->sample[1].group = 0;
    b->sample[1].feat[0] = 3.5f;
    out = stdoutOf([&] { EXPECT_FALSE(vekCompareSamples(&a->sample[1], &b->sample[1], 2)); });
    EXPECT_EQ(out, "3.000000 3.500000 --> 0.500000\n"); // stops at the first difference

    out = stdoutOf([&] { EXPECT_FALSE(vekCompareDataSets(a.get(), b.get(), true)); });
    EXPECT_NE(out.find("Difference in sample #1.\n"), std::string::npos);
    // Sample 1 still differs from before, yet only the class line is printed, so the counts are
    // compared ahead of the samples.
    b->nclasses = 2;
    out = stdoutOf([&] { EXPECT_FALSE(vekCompareDataSets(a.get(), b.get(), true)); });
    EXPECT_EQ(out, "Different number of classes => (0,2).\n");
    out = stdoutOf([&] { EXPECT_FALSE(vekCompareDataSets(a.get(), b.get(), false)); });
    EXPECT_EQ(out, "");
    DataSet c(vekCreateDataSet(3, 2));
    out = stdoutOf([&] { EXPECT_FALSE(vekCompareDataSets(a.get(), c.get(), true)); });
    EXPECT_EQ(out, "Different number of samples => (2,3).\n");
    vekSetDistanceFunction(b.get(), 2);
    // The class counts are made equal again so that the distance function is the first difference
    // met; it too is checked before the samples.
    b->nclasses = 0;
    out = stdoutOf([&] { EXPECT_FALSE(vekCompareDataSets(a.get(), b.get(), true)); });
    EXPECT_EQ(out, "Different distance function => (1,2).\n");
}

TEST(DataSetCompare, ValidationReportsTheFirstDisagreement) {
    DataSet a(vekCreateDataSet(2, 2));
    DataSet b(vekCreateDataSet(2, 2));
    DataSet c(vekCreateDataSet(3, 2));
    vekDataSet *ok[2] = {a.get(), b.get()};
    vekValidateDataSets(ok, 2);
    EXPECT_EQ(fatalOf([&] { vekValidateDataSets(ok, 0); }), "vekValidateDataSets: Number of Datasets < 1");
    vekDataSet *bad[3] = {a.get(), b.get(), c.get()};
    EXPECT_EQ(fatalOf([&] { vekValidateDataSets(bad, 3); }),
              "vekValidateDataSets: VEK_ERROR: Number of Samples is different between datasets: Zs[0] --- Zs[2]\n2 != 3");
    // The sample counts, 2 and 3, still differ, but now the classes are reported, so they are
    // checked first.
    c->nclasses = 1;
    EXPECT_EQ(fatalOf([&] { vekValidateDataSets(bad, 3); }),
              "vekValidateDataSets: VEK_ERROR: Number of Classes is different between datasets: Zs[0] --- Zs[2]\n0 != 1");

    // New samples have 0 for both true label and group, so both warnings appear. The name passed
    // in is only printed.
    const std::string out = stdoutOf([&] { vekIsThereTrueLabelOrGroupZero(a.get(), "vekMyCaller"); });
    EXPECT_EQ(out, "\nWarning in vekMyCaller: \nDataSet with some sample(s) with true label with Zero value\n"
                   "\nWarning in vekMyCaller: \nDataSet with some sample(s) with group with Zero value\n");
}

TEST(DataSetPrint, InformationPrintIsExact) {
    DataSet Z = dataSetOf({{1, 2}, {3, 4}, {5, 0}, {7, 6}}, 2);
    const int labels[4] = {1, 1, 2, 2}, groups[4] = {1, 2, 2, 1};
    // The bits overlap, so the printed counts add up to 6 for 4 samples: 2 training, 1 supervised,
    // 2 test and 1 error.
    const unsigned statuses[4] = {VEK_TRAIN, VEK_TRAIN | VEK_SUPERVISED, VEK_TEST, VEK_TEST | VEK_ERROR};
    for (int i = 0; i < 4; i++) {
        Z->sample[i].truelabel = labels[i];
        Z->sample[i].group = groups[i];
        Z->sample[i].status = statuses[i];
    }
    const std::string head = "Number of Samples: 4\n\tTRAIN: 2\n\tSUPERVISED: 1\n\tTEST: 2\n\tERROR: 1\n"
                             "\nNumber of Classes: 2\n\nNumber of Groups: 2\n"
                             "truelabel 1: 2 samples\ntruelabel 2: 2 samples\ngroup 1: 2 samples\ngroup 2: 2 samples\n"
                             "\nFeature Vector Size: 2\n";
    EXPECT_EQ(stdoutOf([&] { vekPrintDataSetInfo(Z.get(), false); }), head);
    // Neither count was set by the test, so the print has a side effect: it works out the classes
    // and groups and stores them in the set.
    EXPECT_EQ(Z->nclasses, 2);
    EXPECT_EQ(Z->ngroups, 2);
    // The deviations divide by n - 1. Feature 0 holds 1, 3, 5, 7 with mean 4: the squares add up
    // to 9 + 1 + 1 + 9 = 20, and the root of 20 / 3 is 2.5820. In class 2, feature 1 holds 0 and
    // 6, and the root of 18 / 1 is 4.2426.
    const std::string stats = "\nFeatures Info\n"
                              "\tMean: \t{4.0000,\t3.0000}\n\tStd: \t{2.5820,\t2.5820}\n"
                              "\tMin: \t{1.0000,\t0.0000}\n\tMax: \t{7.0000,\t6.0000}\n"
                              "\t#1\n"
                              "\t\tMean: \t{2.0000,\t3.0000}\n\t\tStd: \t{1.4142,\t1.4142}\n"
                              "\t\tMin: \t{1.0000,\t2.0000}\n\t\tMax: \t{3.0000,\t4.0000}\n"
                              "\t#2\n"
                              "\t\tMean: \t{6.0000,\t3.0000}\n\t\tStd: \t{1.4142,\t4.2426}\n"
                              "\t\tMin: \t{5.0000,\t0.0000}\n\t\tMax: \t{7.0000,\t6.0000}\n";
    EXPECT_EQ(stdoutOf([&] { vekPrintDataSetInfo(Z.get(), true); }), head + stats);

    // Per-class deviations start afresh for each class, whatever their order in the set.
    DataSet swapped = dataSetOf({{5, 0}, {7, 6}, {1, 2}, {3, 4}}, 2);
    for (int i = 0; i < 4; i++) {
        // Adding 2 modulo 4 turns the labels in step with the rows: sample 0 is now (5, 0) and
        // takes labels[2] = 2. It is the same data in another order, so the text must not change.
        swapped->sample[i].truelabel = labels[(i + 2) % 4];
        swapped->sample[i].group = groups[(i + 2) % 4];
        swapped->sample[i].status = statuses[(i + 2) % 4];
    }
    EXPECT_EQ(stdoutOf([&] { vekPrintDataSetInfo(swapped.get(), true); }), head + stats);
}

TEST(DataSetChecks, EntriesRefuseANullDataSet) {
    // The lambdas capture nothing, so they convert to plain function pointers. vekSetRefData gets
    // null for both arguments and must name the data set, which shows that it is checked first.
    const struct {
        const char *expected;
        void (*call)();
    } cases[] = {
        {"vekSetStatus: Dataset is NULL", [] { vekSetStatus(nullptr, VEK_TRAIN); }},
        {"vekAddStatus: Dataset is NULL", [] { vekAddStatus(nullptr, VEK_TRAIN); }},
        {"vekRemoveStatus: Dataset is NULL", [] { vekRemoveStatus(nullptr, VEK_TRAIN); }},
        {"vekCopyDataSet: Dataset is NULL", [] { vekCopyDataSet(nullptr, true); }},
        {"vekSetRefData: Dataset is NULL", [] { vekSetRefData(nullptr, nullptr, VEK_REF_DATA_NULL); }},
        {"vekGetDataSetTrueLabels: Dataset is NULL", [] { vekGetDataSetTrueLabels(nullptr); }},
        {"vekCountSamples: Dataset is NULL", [] { vekCountSamples(nullptr, VEK_ALL); }},
        {"vekAddSampleDataset: Dataset is NULL", [] { vekAddSampleDataset(nullptr, vekSample{}); }},
        {"vekPrintDataSetInfo: Dataset is NULL", [] { vekPrintDataSetInfo(nullptr, false); }},
    };
    for (const auto &c : cases) EXPECT_EQ(fatalOf(c.call), c.expected);
}

} // namespace

} // namespace datasets
