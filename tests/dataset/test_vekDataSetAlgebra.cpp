// Subsets, merges, copies into a data set, concatenation, swaps and file renaming. The large
// comparisons with NumPy models live in the Python tests; here the record-field rules, the edge
// cases and the messages.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dataset/dataset_helpers.hpp"
#include "vekCSV.h"
#include "vekCommon.h"
#include "vekDataSet.h"
#include "vekFileSet.h"
#include "vekImage.h"
#include "vek_test.hpp"

namespace dataset_algebra {

namespace {

using vek::test::DataSet;
using vek::test::dataSetOf;
using vek::test::fatalOf;
using vek::test::FileSet;
using vek::test::Sampler;
using vek::test::stdoutOf;

// vekDestroyImage takes the address of a pointer. The by-value parameter supplies a local one, so
// the call never reaches the pointer stored inside the unique_ptr.
struct ImageDeleter {
    void operator()(vekImage *img) const noexcept { vekDestroyImage(&img); }
};
using Image = std::unique_ptr<vekImage, ImageDeleter>;

struct CSVDeleter {
    void operator()(vekCSV *c) const noexcept { vekDestroyCSV(&c); }
};
using CSV = std::unique_ptr<vekCSV, CSVDeleter>;

// A labelled data set of n samples with distinct features: sample i has feature (i, 10 i), true
// label labels[i], label 1, group i % 3 + 1, weight i / 2, id 50 + i and status statuses[i].
struct Classes {
    // One entry per sample, and its size sets n. It must not be empty, because labelled()
    // dereferences max_element over it.
    std::vector<int> labels;
    // Either empty, which gives every sample VEK_TEST, or at least as long as labels, because it
    // is indexed without a check.
    std::vector<unsigned> statuses;
};
// The training count is not derived from the statuses here. Tests that compare ntrainsamples of a
// result therefore look at what the tested function counted, not at a number copied from a correct
// input.
DataSet labelled(const Classes &classes) {
    const int n = static_cast<int>(classes.labels.size());
    DataSet Z(vekCreateDataSet(n, 2));
    for (int i = 0; i < n; i++) {
        vekSample &s = Z->sample[i];
        s.feat[0] = static_cast<float>(i);
        s.feat[1] = 10.0f * i;
        s.truelabel = classes.labels[i];
        s.label = 1;
        s.group = i % 3 + 1;
        s.weight = i / 2.0f;
        s.id = 50 + i;
        s.status = classes.statuses.empty() ? static_cast<unsigned>(VEK_TEST) : classes.statuses[i];
        s.numberTimesChecked = i;
        s.isSupervised = i % 2 == 0;
    }
    // This is the largest label, not the number of distinct ones: {0, 1, 1, 4, 0} gives 4,
    // although three values occur. Several tests rely on the difference to tell a copied nclasses
    // from a recounted one.
    Z->nclasses = *std::max_element(classes.labels.begin(), classes.labels.end());
    Z->ngroups = 3;
    // Distance 3 and a weight of 0.5 differ from what a new data set starts with (function 1), so
    // expectInherited can tell settings that were carried over from settings left at their
    // defaults.
    vekSetDistanceFunction(Z.get(), 3);
    Z->alpha[1] = 0.5f;
    return Z;
}

// Takes int members only. The unsigned status, the float weight and the bool-like isSupervised are
// checked sample by sample in the tests instead.
std::vector<int> field(const vekDataSet *Z, int vekSample::*f) {
    std::vector<int> out;
    for (int i = 0; i < Z->nsamples; i++) out.push_back(Z->sample[i].*f);
    return out;
}

// For sets built by labelled() feature 0 is the source index, so the returned list reads directly
// as which samples were taken and in what order.
std::vector<float> firstFeatures(const vekDataSet *Z) {
    std::vector<float> out;
    for (int i = 0; i < Z->nsamples; i++) out.push_back(Z->sample[i].feat[0]);
    return out;
}

// Compares alpha[1] only, the one weight labelled() changes, so both sets need at least two
// features.
void expectInherited(const vekDataSet *out, const vekDataSet *Z) {
    EXPECT_EQ(out->function_number, Z->function_number);
    EXPECT_EQ(out->vekArcWeight, Z->vekArcWeight);
    EXPECT_EQ(out->alpha[1], Z->alpha[1]);
}

// ---- Subsets ----

TEST(ExtractSamples, StatusBitsTrainingCountAndIdRule) {
    // Sample 2 carries two status bits at once, so it has to be found by a search for either of
    // them. Samples 3 and 4 carry neither VEK_TRAIN nor VEK_TEST and stay out of the first
    // extraction.
    DataSet Z = labelled({{1, 2, 1, 2, 1}, {VEK_TRAIN, VEK_TEST, VEK_TRAIN | VEK_TEST, VEK_UNKNOWN, VEK_ERROR}});
    Z->fsp.nfeats = 2;
    Z->fsp.mean = static_cast<float *>(std::calloc(2, sizeof(float)));
    Z->fsp.mean[1] = 4.0f;
    DataSet both(vekExtractSamples(Z.get(), VEK_TRAIN | VEK_TEST));
    EXPECT_EQ(firstFeatures(both.get()), (std::vector<float>{0, 1, 2}));
    // All three taken samples are counted although sample 1 is a plain VEK_TEST. The count follows
    // the requested status, not the bits of the samples: the VEK_TEST extraction below reports 0
    // even though its second sample also has the VEK_TRAIN bit.
    EXPECT_EQ(both->ntrainsamples, 3);
    EXPECT_EQ(field(both.get(), &vekSample::id), (std::vector<int>{0, 1, 2})); // no reference data
    EXPECT_EQ(field(both.get(), &vekSample::numberTimesChecked), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(both->sample[2].status, static_cast<unsigned>(VEK_TRAIN | VEK_TEST));
    EXPECT_EQ(both->nclasses, 2);
    EXPECT_EQ(both->ngroups, 3);
    EXPECT_EQ(both->sample[1].weight, 0.5f);
    EXPECT_TRUE(both->sample[2].isSupervised);
    expectInherited(both.get(), Z.get());
    ASSERT_NE(both->fsp.mean, nullptr);
    // A different pointer with the same contents: the result has its own mean vector, so either
    // set can be destroyed first.
    EXPECT_NE(both->fsp.mean, Z->fsp.mean);
    EXPECT_EQ(both->fsp.mean[1], 4.0f);
    DataSet test(vekExtractSamples(Z.get(), VEK_TEST));
    EXPECT_EQ(test->nsamples, 2);
    EXPECT_EQ(test->ntrainsamples, 0);

    // with reference data the ids are kept, and the reference data travels as a copy
    Image ref(vekCreateImage(5, 1, 1));
    vekSetRefData(Z.get(), ref.get(), VEK_REF_DATA_IMAGE);
    // Ids are reversed after the reference data is installed, so that kept ids can be told from
    // fresh indices. Samples 3 and 4 get ids 1 and 0, which is the order expected below;
    // renumbering would give 0 and 1.
    for (int i = 0; i < 5; i++) Z->sample[i].id = 4 - i;
    DataSet kept(vekExtractSamples(Z.get(), VEK_ERROR | VEK_UNKNOWN));
    EXPECT_EQ(field(kept.get(), &vekSample::id), (std::vector<int>{1, 0}));
    EXPECT_EQ(kept->ref_data_type, VEK_REF_DATA_IMAGE);
    EXPECT_NE(kept->ref_data, Z->ref_data);
    EXPECT_EQ(fatalOf([&] { vekExtractSamples(Z.get(), VEK_OUTLIER); }),
              "vekExtractSamples: There are no samples from the desired status");
    DataSet empty(vekCreateDataSet(0, 2));
    EXPECT_EQ(fatalOf([&] { vekExtractSamples(empty.get(), VEK_ALL); }),
              "vekExtractSamples: There are no samples from the desired status");
    EXPECT_EQ(fatalOf([&] { vekExtractSamples(nullptr, VEK_ALL); }), "vekExtractSamples: Dataset is NULL");
}

TEST(ExtractClassGroupObjects, FieldsStatusAndNothingTaken) {
    // The groups run 1, 2, 3, 1, 2, 3 over the six samples. Class 3 sits at indices 1, 3 and 5,
    // hence the groups 2, 1, 3 checked further down.
    DataSet Z = labelled({{1, 3, 2, 3, 1, 3}, {}});
    DataSet c3(vekExtractClass(Z.get(), 3));
    EXPECT_EQ(firstFeatures(c3.get()), (std::vector<float>{1, 3, 5}));
    for (int k = 0; k < 3; k++) EXPECT_EQ(c3->sample[k].status, 68u);
    EXPECT_EQ(c3->ntrainsamples, 0);
    // Both totals stay those of the source, even though a single class is left in the result.
    EXPECT_EQ(c3->nclasses, 3);
    EXPECT_EQ(c3->ngroups, 3);
    EXPECT_EQ(field(c3.get(), &vekSample::group), (std::vector<int>{2, 1, 3}));
    EXPECT_EQ(field(c3.get(), &vekSample::id), (std::vector<int>{0, 1, 2}));
    // The first taken sample is source index 1, whose counter is 1, so a 0 here shows that this
    // field is not carried over.
    EXPECT_EQ(c3->sample[0].numberTimesChecked, 0);
    EXPECT_FALSE(c3->sample[2].isSupervised);
    expectInherited(c3.get(), Z.get());

    // Group 2 holds indices 1 and 4. The taken samples become training samples although the source
    // marks them VEK_TEST, and ngroups drops from 3 to 2 while nclasses stays 3.
    DataSet g2(vekExtractGroup(Z.get(), 2));
    EXPECT_EQ(firstFeatures(g2.get()), (std::vector<float>{1, 4}));
    EXPECT_EQ(g2->sample[1].status, static_cast<unsigned>(VEK_TRAIN));
    EXPECT_EQ(g2->ngroups, 2);
    EXPECT_EQ(g2->nclasses, 3);
    EXPECT_EQ(field(g2.get(), &vekSample::truelabel), (std::vector<int>{3, 1}));

    // Samples with true label 1 are left out and the others are merged into one class: the labels
    // 3, 2, 3, 3 all become 2. Group information is dropped, both in the samples and in ngroups.
    DataSet obj(vekExtractObjectClasses(Z.get()));
    EXPECT_EQ(firstFeatures(obj.get()), (std::vector<float>{1, 2, 3, 5}));
    EXPECT_EQ(field(obj.get(), &vekSample::truelabel), (std::vector<int>{2, 2, 2, 2}));
    EXPECT_EQ(field(obj.get(), &vekSample::group), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(obj->nclasses, 2);
    EXPECT_EQ(obj->ngroups, 0);

    // Finding nothing is not fatal for these three functions, unlike vekExtractSamples: they print
    // a warning and return null, so a caller has to test the result.
    vekDataSet *none = nullptr;
    EXPECT_EQ(stdoutOf([&] { none = vekExtractClass(Z.get(), 7); }),
              "\nWarning in vekExtractClass: \nThere are no samples from the desired class 7\n");
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(stdoutOf([&] { none = vekExtractGroup(Z.get(), 9); }),
              "\nWarning in vekExtractGroup: \nThere are no samples from the desired group 9\n");
    EXPECT_EQ(none, nullptr);
    DataSet ones = labelled({{1, 1}, {}});
    // labelled() leaves nclasses at 1 here, and with 1 the call stops with the fatal message
    // checked below. Raising it to 2 lets the call go on to find that no sample lies outside class
    // 1.
    ones->nclasses = 2;
    EXPECT_EQ(stdoutOf([&] { none = vekExtractObjectClasses(ones.get()); }),
              "\nWarning in vekExtractObjectClasses: \nThere are no samples from object classes\n");
    EXPECT_EQ(none, nullptr);
    // One class counts as having no class information, for vekExtractClass as well as for
    // vekExtractObjectClasses. For groups the refused value tested is 0.
    ones->nclasses = 1;
    ones->ngroups = 0;
    EXPECT_EQ(fatalOf([&] { vekExtractClass(ones.get(), 1); }), "vekExtractClass: It requires class information");
    EXPECT_EQ(fatalOf([&] { vekExtractObjectClasses(ones.get()); }),
              "vekExtractObjectClasses: It requires class information");
    EXPECT_EQ(fatalOf([&] { vekExtractGroup(ones.get(), 1); }), "vekExtractGroup: It requires group information");
}

TEST(ClassSelections, FromClassNegativeAndRemove) {
    DataSet Z = labelled({{1, 2, 3, 2, 1}, {VEK_TRAIN, VEK_TRAIN, VEK_TEST, VEK_TEST, VEK_TRAIN}});
    DataSet two(vekExtractSamplesFromClass(Z.get(), 2));
    EXPECT_EQ(firstFeatures(two.get()), (std::vector<float>{1, 3}));
    EXPECT_EQ(field(two.get(), &vekSample::id), (std::vector<int>{51, 53})); // copied samples keep ids
    // The result is described by its content, not by the source: one class, the default distance,
    // and a counter of 0 where source sample 3 has 3. Only the ids show where the samples came
    // from.
    EXPECT_EQ(two->nclasses, 1);
    EXPECT_EQ(two->function_number, 1); // the defaults
    EXPECT_EQ(two->sample[1].numberTimesChecked, 0);

    vekDataSet *neg = nullptr;
    // The result comes out through the captured pointer, because stdoutOf returns the printed
    // text. The summary is compared as a whole, so a change in its layout breaks this test.
    const std::string printed = stdoutOf([&] { neg = vekSelectNegativeSamples(Z.get(), 2); });
    DataSet hold(neg);
    EXPECT_EQ(firstFeatures(neg), (std::vector<float>{0, 2, 4}));
    // Classes 1 and 3 remain once class 2 is taken out.
    EXPECT_EQ(neg->nclasses, 2);
    EXPECT_EQ(neg->ntrainsamples, 0);
    EXPECT_EQ(printed, "\n********************************\n- Zout: (nclasses, nsamples, nfeats): (2, 3, 2)\n"
                       "********************************\n");

    // Removing class 1 takes indices 0 and 4, both training samples. Of the rest only sample 1 is
    // marked VEK_TRAIN, which gives the training count of 1.
    DataSet rest(vekRemoveClassFromDataSet(Z.get(), 1));
    EXPECT_EQ(firstFeatures(rest.get()), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(rest->nclasses, 2);
    EXPECT_EQ(rest->ntrainsamples, 1);
    // Unlike vekExtractSamplesFromClass above, this function keeps the distance function and the
    // weights of the source.
    EXPECT_EQ(rest->function_number, 3);
    EXPECT_EQ(rest->vekArcWeight, &vekDistance3);
    EXPECT_EQ(rest->alpha[1], 0.5f);

    // Every sample is of the chosen class, so no negative is left. The call returns null and
    // prints nothing, neither the summary nor a warning. Reusing neg leaks nothing, since hold
    // owns the earlier result.
    DataSet same = labelled({{1, 1}, {}});
    EXPECT_EQ(stdoutOf([&] { neg = vekSelectNegativeSamples(same.get(), 1); }), "");
    EXPECT_EQ(neg, nullptr);
    EXPECT_EQ(fatalOf([&] { vekSelectNegativeSamples(Z.get(), 4); }),
              "vekSelectNegativeSamples: Invalid class 4: the classes are 1..3");
    EXPECT_EQ(fatalOf([&] { vekRemoveClassFromDataSet(Z.get(), 0); }),
              "vekRemoveClassFromDataSet: Invalid class 0: the classes are 1..3");
}

// The samples an O(n^2) scan over Z's own distance function would drop.
std::vector<int> ambiguousModel(const vekDataSet *Z) {
    // Marks are collected first and applied afterwards, so a sample already marked still takes
    // part in later comparisons. Dropping samples during the scan would miss conflicts: with
    // labels 1, 2, 2 at one point, the third is only caught through the first.
    std::vector<int> marked(Z->nsamples, 0);
    for (int i = 0; i < Z->nsamples; i++)
        for (int j = i + 1; j < Z->nsamples; j++)
            if (Z->sample[i].truelabel != Z->sample[j].truelabel &&
                Z->vekArcWeight(Z->sample[i].feat, Z->sample[j].feat, Z->alpha, Z->nfeats) == 0.0f)
                marked[i] = marked[j] = 1;
    std::vector<int> kept;
    for (int i = 0; i < Z->nsamples; i++)
        if (!marked[i]) kept.push_back(Z->sample[i].id);
    // Ids are returned in sample order, which is also the order the tested function has to
    // preserve.
    return kept;
}

TEST(EliminateAmbiguousSamples, PartsExamplesAndAnO2Model) {
    // Three points with the classes {1, 2, 2}, {1, 1} and {3}: a conflict, a harmless duplicate
    // and a single sample.
    DataSet Z = dataSetOf({{1, 1}, {1, 1}, {1, 1}, {2, 2}, {2, 2}, {3, 3}}, 2);
    const int labels[] = {1, 2, 2, 1, 1, 3};
    for (int i = 0; i < 6; i++) {
        Z->sample[i].truelabel = labels[i];
        Z->sample[i].id = i;
        Z->sample[i].label = labels[i] + 1;
        Z->sample[i].status = VEK_TEST;
    }
    Z->nclasses = 3;
    // Samples 1 and 2 agree with each other, but both clash with sample 0, so all three are
    // dropped. No majority is kept at a conflicting point.
    DataSet out(vekEliminateAmbiguousSamples(Z.get()));
    // the three at (1, 1) go; the two of one class at (2, 2) stay
    EXPECT_EQ(field(out.get(), &vekSample::id), (std::vector<int>{3, 4, 5}));
    // The source status was VEK_TEST, so the status is reset rather than copied.
    EXPECT_EQ(out->sample[0].status, static_cast<unsigned>(VEK_UNKNOWN));
    EXPECT_EQ(out->nclasses, 3);
    EXPECT_EQ(out->ngroups, 4);
    EXPECT_EQ(out->ntrainsamples, 0);
    // Sample 5, of class 3, moves onto the two class 1 samples at (2, 2). Now every sample has a
    // conflict and nothing survives.
    Z->sample[5].feat[0] = 2;
    Z->sample[5].feat[1] = 2;
    vekDataSet *fewer = nullptr;
    EXPECT_EQ(stdoutOf([&] { fewer = vekEliminateAmbiguousSamples(Z.get()); }),
              "\nWarning in vekEliminateAmbiguousSamples: \nClasses have been eliminated\n");
    // With nothing left the result is an empty data set, not null, so it still has to be
    // destroyed. The loss of classes is reported as a warning.
    EXPECT_EQ(fewer->nsamples, 0);
    EXPECT_EQ(fewer->nclasses, 0);
    vekDestroyDataSet(&fewer);

    // Random sets with duplicates, through the lane kernels (distance 1), the function pointer
    // (distance 3) and a zero weight that makes features irrelevant; long enough for the rows to
    // be spread over threads.
    std::mt19937 gen(5);
    // Fifteen values in three features give 3375 possible points for 700 samples, so roughly 70
    // coinciding pairs are expected. With the third feature ignored there are 225 points and about
    // a thousand such pairs. Both runs therefore contain real conflicts as well as survivors.
    std::uniform_int_distribution<int> value(0, 14), label(1, 3);
    for (int fnum : {1, 3}) {
        DataSet R(vekCreateDataSet(700, 3));
        for (int i = 0; i < 700; i++) {
            for (int k = 0; k < 3; k++) R->sample[i].feat[k] = static_cast<float>(value(gen));
            R->sample[i].truelabel = label(gen);
            // Ids equal to indices make the kept list directly comparable with the one from
            // ambiguousModel.
            R->sample[i].id = i;
        }
        R->nclasses = 3;
        vekSetDistanceFunction(R.get(), fnum);
        // Samples that differ only in the third feature are now at distance 0. A search for equal
        // feature vectors would miss them; the model does not, because it calls the distance with
        // the same weights.
        if (fnum == 1) R->alpha[2] = 0.0f;
        DataSet kept(vekEliminateAmbiguousSamples(R.get()));
        EXPECT_EQ(field(kept.get(), &vekSample::id), ambiguousModel(R.get())) << fnum;
    }

    EXPECT_EQ(fatalOf([&] {
                  Z->ntrainsamples = 1;
                  vekEliminateAmbiguousSamples(Z.get());
              }),
              "vekEliminateAmbiguousSamples: It requires a testing dataset");
    // The training count has to go back to 0, otherwise the next call would stop at that check and
    // never reach the one on class information.
    Z->ntrainsamples = 0;
    Z->nclasses = 0;
    EXPECT_EQ(fatalOf([&] { vekEliminateAmbiguousSamples(Z.get()); }),
              "vekEliminateAmbiguousSamples: There is no class information");
}

TEST(EliminateAmbiguousSamples, ReadsAnInstalledTable) {
    // The four feature values are all different, so distances computed from the features would
    // mark nothing. Any sample that disappears was marked through the table.
    DataSet Z = dataSetOf({{0}, {1}, {2}, {3}}, 1);
    for (int i = 0; i < 4; i++) {
        // Labels alternate 1, 2, 1, 2, so samples 1 and 2 differ in class and a zero distance
        // between them is a conflict.
        Z->sample[i].truelabel = i % 2 + 1;
        Z->sample[i].id = i;
    }
    Z->nclasses = 2;
    vekDistanceTable *table = vekCreateDistanceTable(4, 4);
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) table->distance_table[i][j] = 1.0f;
    // The mirrored entry [2][1] keeps 1, so the expected result needs a reading of [1][2], with
    // the lower index as the row.
    table->distance_table[1][2] = 0.0f; // only (1, 2) is at distance 0
    // vekDist is global: from here on the calls in this test read this table. It takes precedence
    // over the data set's own distance function.
    vekDist = table;
    DataSet out(vekEliminateAmbiguousSamples(Z.get()));
    EXPECT_EQ(field(out.get(), &vekSample::id), (std::vector<int>{0, 3}));
    vekDistanceTable *small = vekCreateDistanceTable(3, 3);
    vekDist = small;
    EXPECT_EQ(fatalOf([&] { vekEliminateAmbiguousSamples(Z.get()); }),
              "vekEliminateAmbiguousSamples: The installed distance table of 3 x 3 does not cover the 4 samples");
    // The global has to be cleared before the tables are destroyed, or later tests would read
    // freed memory through it.
    vekDist = nullptr;
    vekDestroyDistanceTable(&table);
    vekDestroyDistanceTable(&small);
}

TEST(ExtractDataSet, RangesCountsAndReferenceData) {
    DataSet Z = labelled({{0, 1, 1, 4, 0}, {VEK_TRAIN, VEK_TEST, VEK_TRAIN, VEK_TRAIN, VEK_TEST}});
    // Both ends of the range are included, so [2, 2] is one sample.
    DataSet one(vekExtractDataSet(Z.get(), 2, 2));
    EXPECT_EQ(one->nsamples, 1);
    EXPECT_EQ(one->ntrainsamples, 1);
    // Counts are taken from the cut, not from the source: Z has nclasses 4 because of its largest
    // label, while samples 0 to 2 hold two distinct labels. Samples 0 and 2 are the training
    // samples.
    DataSet head(vekExtractDataSet(Z.get(), 0, 2));
    EXPECT_EQ(head->nclasses, 2); // true labels {0, 1}: 0 counts as a value
    EXPECT_EQ(head->ngroups, 3);
    EXPECT_EQ(head->ntrainsamples, 2);
    EXPECT_EQ(field(head.get(), &vekSample::id), (std::vector<int>{50, 51, 52})); // copied as they are
    expectInherited(head.get(), Z.get());
    // A range that is reversed, one that starts below 0, and one that ends at 5 when the last
    // index is 4.
    for (const auto &[b, e] : std::vector<std::pair<int, int>>{{3, 2}, {-1, 2}, {0, 5}}) {
        EXPECT_EQ(fatalOf([&] { vekExtractDataSet(Z.get(), b, e); }),
                  "vekExtractDataSet: Invalid range [" + std::to_string(b) + ", " + std::to_string(e) +
                      "]. Try a range in the interval [0, 4]");
    }

    // a file set is cut to the range, and ids become indices
    vekFileSet *fs = vekCreateFileSet(5);
    // The path is a printf-style format filled with the label and then the sample number, so index
    // 3 becomes in/000001_000003.png.
    for (int i = 0; i < 5; i++) fs->files[i] = vekCreateFile("in/%06d_%06d.png", 1, i);
    vekSetRefData(Z.get(), fs, VEK_REF_DATA_FILESET);
    // The local file set is gone before the cut is made, so the data set must not depend on it
    // afterwards.
    vekDestroyFileSet(&fs);
    // Samples 3 and 4 take files 3 and 4 along, which become entries 0 and 1 of the new file set.
    // The ids are renumbered to match those positions, unlike the cut without reference data
    // above.
    DataSet cut(vekExtractDataSet(Z.get(), 3, 4));
    const auto *cfs = static_cast<const vekFileSet *>(cut->ref_data);
    ASSERT_EQ(cfs->n, 2);
    EXPECT_STREQ(cfs->files[0]->path, "in/000001_000003.png");
    EXPECT_EQ(field(cut.get(), &vekSample::id), (std::vector<int>{0, 1}));

    // so is a table, row by row, long cells included
    const std::string longCell(5000, 'x');
    // mkstemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/vek-cut-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string text;
    // Rows r0 to r3 have a short second cell and r4 one of 5000 characters, so that the cut [3, 4]
    // has to copy one of each.
    for (int r = 0; r < 5; r++) text += "r" + std::to_string(r) + "," + (r == 4 ? longCell : "y") + "\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    CSV table(vekReadCSV(path, ','));
    unlink(path);
    vekSetRefData(Z.get(), table.get(), VEK_REF_DATA_CSV);
    // Resetting cut destroys the previous result, so cfs must not be used after this line.
    // stdoutOf is here only to keep printed text out of the test output.
    stdoutOf([&] { cut.reset(vekExtractDataSet(Z.get(), 3, 4)); });
    const auto *ccsv = static_cast<const vekCSV *>(cut->ref_data);
    ASSERT_EQ(ccsv->nrows, 2);
    EXPECT_EQ(ccsv->ncols, 2);
    EXPECT_STREQ(ccsv->data[0][0], "r3");
    EXPECT_EQ(std::string(ccsv->data[1][1]), longCell);
}

TEST(SplitDataSetAt, TwoRangesAndTheirMessages) {
    DataSet Z = labelled({{1, 2, 1, 2}, {}});
    vekDataSet *a = nullptr, *b = nullptr;
    // The index is the first sample of the second part: splitting four samples at 1 gives [0, 0]
    // and [1, 3].
    vekSplitDataSetAt(Z.get(), 1, &a, &b);
    DataSet ha(a), hb(b);
    EXPECT_EQ(firstFeatures(a), (std::vector<float>{0}));
    EXPECT_EQ(firstFeatures(b), (std::vector<float>{1, 2, 3}));
    // Index 0 would leave the first part empty and index 4, the number of samples, the second one.
    for (int idx : {0, 4})
        EXPECT_EQ(fatalOf([&] { vekSplitDataSetAt(Z.get(), idx, &a, &b); }),
                  "vekSplitDataSetAt: Invalid sample idx for splitting: " + std::to_string(idx) +
                      "... Try one in [1, nsamples-1]");
    EXPECT_EQ(fatalOf([&] { vekSplitDataSetAt(Z.get(), 1, nullptr, &b); }),
              "vekSplitDataSetAt: First split dataset's referece Z1 is NULL");
    EXPECT_EQ(fatalOf([&] { vekSplitDataSetAt(Z.get(), 1, &a, nullptr); }),
              "vekSplitDataSetAt: First split dataset's referece Z2 is NULL");
}

// ---- Merges ----

TEST(MergeDataSets, OrderClassesCountsAndChecks) {
    DataSet A = labelled({{0, 1, 1}, {VEK_TRAIN, VEK_TEST, VEK_TRAIN}});
    DataSet B = labelled({{2, 2}, {VEK_TRAIN, VEK_TEST}});
    A->ntrainsamples = 0; // a seed set: marks without a count
    // The merged set takes the larger of the two group counts, 7 rather than 3.
    B->ngroups = 7;
    DataSet M(vekMergeDataSets(A.get(), B.get()));
    EXPECT_EQ(firstFeatures(M.get()), (std::vector<float>{0, 1, 2, 0, 1}));
    EXPECT_EQ(field(M.get(), &vekSample::truelabel), (std::vector<int>{0, 1, 1, 2, 2}));
    EXPECT_EQ(M->nclasses, 2); // {0, 1, 2} less the 0
    EXPECT_EQ(M->ngroups, 7);
    EXPECT_EQ(M->ntrainsamples, 3); // recounted
    // Without reference data the ids are copied as they are, so 50 and 51 occur twice. They do not
    // identify a sample in a merged set.
    EXPECT_EQ(field(M.get(), &vekSample::id), (std::vector<int>{50, 51, 52, 50, 51}));
    expectInherited(M.get(), A.get());

    // One null input is allowed and gives a copy of the other set with its own feature vectors;
    // two nulls are fatal, as checked below.
    DataSet copy(vekMergeDataSets(nullptr, B.get()));
    EXPECT_EQ(firstFeatures(copy.get()), (std::vector<float>{0, 1}));
    EXPECT_NE(copy->sample[0].feat, B->sample[0].feat);
    vekDataSet *into = nullptr;
    vekMergeDataSetsInPlace(&into, B.get());
    DataSet hold(into);
    EXPECT_EQ(into->nsamples, 2);
    vekMergeDataSetsInPlace(&into, A.get());
    // After an in-place merge into can point to a new set while hold still has the earlier
    // pointer. release() drops that pointer without destroying it, and reset() then takes over the
    // current one. Calling reset() alone would destroy the earlier set from here.
    hold.release();
    hold.reset(into);
    // B was merged first, so its two samples come before the three of A.
    EXPECT_EQ(firstFeatures(into), (std::vector<float>{0, 1, 0, 1, 2}));

    EXPECT_EQ(fatalOf([] { vekMergeDataSets(nullptr, nullptr); }), "vekMergeDataSets: Z1 and Z2 are NULL");
    DataSet wide(vekCreateDataSet(1, 3));
    EXPECT_EQ(fatalOf([&] { vekMergeDataSets(A.get(), wide.get()); }),
              "vekMergeDataSets: Number of features is different between Z1 and Z2");
    vekSetDistanceFunction(B.get(), 1);
    EXPECT_EQ(fatalOf([&] { vekMergeDataSets(A.get(), B.get()); }),
              "vekMergeDataSets: vekArcWeight is different between Z1 and Z2");
    // The distance is put back so that the following calls get past that check and reach the ones
    // on standardization.
    vekSetDistanceFunction(B.get(), 3);
    A->fsp.nfeats = 2;
    A->fsp.mean = static_cast<float *>(std::calloc(2, sizeof(float)));
    EXPECT_EQ(fatalOf([&] { vekMergeDataSets(A.get(), B.get()); }),
              "vekMergeDataSets: One of the datasets is standardized and the other is not, merging the datasets is "
              "not possible");
    // Both sets now have a mean vector of two zeros, which compares equal, so the merge goes
    // through. The cases after it break that equality, first by a value and then by the length.
    B->fsp.nfeats = 2;
    B->fsp.mean = static_cast<float *>(std::calloc(2, sizeof(float)));
    DataSet centred(vekMergeDataSets(A.get(), B.get()));
    EXPECT_EQ(centred->nsamples, 5);
    B->fsp.mean[1] = 1;
    EXPECT_EQ(fatalOf([&] { vekMergeDataSets(A.get(), B.get()); }),
              "vekMergeDataSets: Both datasets are standardized, but their FSP params are different (mean/stdev), "
              "merging the datasets is not possible");
    B->fsp.mean[1] = 0;
    B->fsp.nfeats = 1; // means of another length never compare equal
    EXPECT_EQ(fatalOf([&] { vekMergeDataSets(A.get(), B.get()); }),
              "vekMergeDataSets: Both datasets are standardized, but their FSP params are different (mean/stdev), "
              "merging the datasets is not possible");
}

TEST(MergeDataSets, ReferenceDataMergedStackedOrRefused) {
    DataSet A = labelled({{1, 2}, {}});
    DataSet B = labelled({{1}, {}});
    vekFileSet *fa = vekCreateFileSet(2);
    fa->files[0] = vekCreateFile("a/%06d_%06d.png", 1, 1);
    fa->files[1] = vekCreateFile("a/%06d_%06d.png", 2, 2);
    vekFileSet *fb = vekCreateFileSet(1);
    fb->files[0] = vekCreateFile("b/%06d_%06d.png", 1, 9);
    vekSetRefData(A.get(), fa, VEK_REF_DATA_FILESET);
    vekSetRefData(B.get(), fb, VEK_REF_DATA_FILESET);
    vekDestroyFileSet(&fa);
    vekDestroyFileSet(&fb);
    // The files of A come first, then those of B, and the ids are renumbered over the joined list
    // so that each sample points to its own file.
    DataSet M(vekMergeDataSets(A.get(), B.get()));
    const auto *fs = static_cast<const vekFileSet *>(M->ref_data);
    ASSERT_EQ(fs->n, 3);
    EXPECT_STREQ(fs->files[2]->path, "b/000001_000009.png");
    EXPECT_EQ(field(M.get(), &vekSample::id), (std::vector<int>{0, 1, 2}));

    // a file set with a table, or with nothing, cannot be merged
    CSV table(vekCreateCSV(1, 1));
    vekSetRefData(B.get(), table.get(), VEK_REF_DATA_CSV);
    const std::string refused = "vekMergeDataSets: Data sets must have the same reference data or both be NULL or "
                                "both be VEK_REF_DATA_FILESET or VEK_REF_DATA_CSV";
    // The outer stdoutOf only swallows what is printed on the way; the expectation inside it still
    // counts for the test.
    stdoutOf([&] { EXPECT_EQ(fatalOf([&] { vekMergeDataSets(A.get(), B.get()); }), refused); });
    stdoutOf([&] { vekSetRefData(B.get(), nullptr, VEK_REF_DATA_NULL); });
    EXPECT_EQ(fatalOf([&] { vekMergeDataSets(A.get(), B.get()); }), refused);

    // tables are stacked
    CSV ta(vekCreateCSV(2, 1)), tb(vekCreateCSV(1, 1));
    std::strcpy(tb->data[0][0], "last");
    stdoutOf([&] {
        vekSetRefData(A.get(), ta.get(), VEK_REF_DATA_CSV);
        vekSetRefData(B.get(), tb.get(), VEK_REF_DATA_CSV);
    });
    DataSet S(vekMergeDataSets(A.get(), B.get()));
    const auto *csv = static_cast<const vekCSV *>(S->ref_data);
    ASSERT_EQ(csv->nrows, 3);
    EXPECT_STREQ(csv->data[2][0], "last");
}

TEST(MergeDataSetArray, NullEntriesIdsAndSharedVectors) {
    DataSet A = labelled({{1, 2}, {VEK_TRAIN, VEK_TEST}});
    DataSet B = labelled({{3, 1, 1}, {VEK_TRAIN, VEK_TRAIN, VEK_TEST}});
    A->ntrainsamples = 0;
    B->ntrainsamples = 0;
    B->ngroups = 5;
    // Null entries are skipped wherever they stand, as long as at least one data set remains.
    vekDataSet *Zs[] = {nullptr, A.get(), nullptr, B.get()};
    for (bool copy : {true, false}) {
        vekDataSet *M = vekMergeDataSetArray(Zs, 4, copy);
        EXPECT_EQ(firstFeatures(M), (std::vector<float>{0, 1, 0, 1, 2}));
        // Ids are renumbered over the whole result even without reference data, which
        // vekMergeDataSets does not do.
        EXPECT_EQ(field(M, &vekSample::id), (std::vector<int>{0, 1, 2, 3, 4}));
        // One training mark in A and two in B. The stored counts were set to 0 above, so the 3
        // comes from reading the statuses.
        EXPECT_EQ(M->ntrainsamples, 3);
        EXPECT_EQ(M->nclasses, 3);
        EXPECT_EQ(M->ngroups, 5);
        EXPECT_EQ(M->function_number, 1); // the distance stays the default
        // Sample 2 is the first one of B, since A has two. Without copying, the merged sample
        // points to the very vector that B holds.
        EXPECT_EQ(M->sample[2].feat == B->sample[0].feat, !copy);
        if (copy) {
            vekDestroyDataSet(&M);
        } else {
            // The vectors still belong to A and B here. A full destroy would release them, and
            // their owners would release them again at the end of the test.
            vekDestroyDataSetWithoutFeatVectors(&M);
        }
    }
    vekDataSet *nulls[] = {nullptr, nullptr};
    EXPECT_EQ(fatalOf([&] { vekMergeDataSetArray(nulls, 2, true); }),
              "vekMergeDataSetArray: All datasets from array are NULL");
    EXPECT_EQ(fatalOf([&] { vekMergeDataSetArray(nullptr, 2, true); }), "vekMergeDataSetArray: Array of Datasets is NULL");
    EXPECT_EQ(fatalOf([&] { vekMergeDataSetArray(Zs, 0, true); }), "vekMergeDataSetArray: Number of Datasets 0 is <= 0");
    DataSet wide(vekCreateDataSet(1, 3));
    vekDataSet *mixed[] = {A.get(), wide.get()};
    EXPECT_EQ(fatalOf([&] { vekMergeDataSetArray(mixed, 2, true); }),
              "vekGetTotalNumberOfSamplesFromDataSets: Datasets with different number of feats: 2, 3");
}

TEST(MergeDataSetArray, FileSetsFollowEachSamplesId) {
    DataSet A = labelled({{1, 2}, {}});
    DataSet B = labelled({{1, 2}, {}});
    for (vekDataSet *Z : {A.get(), B.get()}) {
        vekFileSet *fs = vekCreateFileSet(2);
        // Label i + 1 and number i, so both sets have the files 000001_000000 and 000002_000001
        // and differ in the directory alone.
        for (int i = 0; i < 2; i++) fs->files[i] = vekCreateFile("%s/%06d_%06d.png", Z == A.get() ? "a" : "b", i + 1, i);
        vekSetRefData(Z, fs, VEK_REF_DATA_FILESET);
        vekDestroyFileSet(&fs);
    }
    // Swapped after vekSetRefData, which has set the ids to indices: labelled() gave 50 and 51,
    // which would lie outside a set of two files. Sample 0 of B now refers to file 1, so
    // b/000002_000001.png is expected at position 2, and the other file after it.
    B->sample[0].id = 1;
    B->sample[1].id = 0;
    vekDataSet *Zs[] = {A.get(), B.get()};
    DataSet M(vekMergeDataSetArray(Zs, 2, true));
    const auto *fs = static_cast<const vekFileSet *>(M->ref_data);
    ASSERT_EQ(fs->n, 4);
    EXPECT_STREQ(fs->files[2]->path, "b/000002_000001.png");
    EXPECT_EQ(fs->files[2]->label, 2);
    EXPECT_STREQ(fs->files[3]->path, "b/000001_000000.png");
    // Valid ids here are 0 and 1. An id is checked against the file set before it is used to look
    // up a file.
    B->sample[1].id = 2;
    EXPECT_EQ(fatalOf([&] { vekMergeDataSetArray(Zs, 2, true); }),
              "vekMergeDataSetArray: Sample 1 refers to file 2, outside its file set of 2 files");
    DataSet plain = labelled({{1}, {}});
    vekDataSet *mixed[] = {A.get(), plain.get()};
    EXPECT_EQ(fatalOf([&] { vekMergeDataSetArray(mixed, 2, true); }),
              "vekMergeDataSetArray: Data set 1 has no file set as reference data");
}

TEST(MergeDataSetArrayBySampling, TrainingMarksOfTheFirstIteration) {
    DataSet A = labelled({{1, 2, 2}, {}});
    DataSet B = labelled({{3, 3}, {}});
    // Samplers are created as samples by iterations, but status is indexed by iteration first and
    // sample second.
    Sampler sa(vekCreateSampler(3, 2)), sb(vekCreateSampler(2, 1));
    sa->status[0][0] = VEK_TRAIN;
    sa->status[0][2] = VEK_TRAIN;
    sa->status[1][1] = VEK_TRAIN; // other iterations are not read
    sb->status[0][1] = VEK_TRAIN;
    vekDataSet *Zs[] = {A.get(), nullptr, B.get()};
    // The plans run parallel to the data sets: same positions, with null where the data set is
    // null.
    vekSampler *plans[] = {sa.get(), nullptr, sb.get()};
    DataSet M(vekMergeDataSetArrayBySampling(Zs, 3, plans, true));
    // The marks choose samples 0 and 2 of A and sample 1 of B. They only select: the training
    // count of the result, checked below, stays 0.
    EXPECT_EQ(firstFeatures(M.get()), (std::vector<float>{0, 2, 1}));
    EXPECT_EQ(M->nclasses, 3); // distinct true labels {1, 2, 3}
    EXPECT_EQ(M->ngroups, 3);  // distinct groups of samples A0, A2 and B1: 1, 3, 2
    EXPECT_EQ(M->ntrainsamples, 0);

    Sampler wrong(vekCreateSampler(4, 1));
    vekSampler *bad[] = {wrong.get(), nullptr, sb.get()};
    EXPECT_EQ(fatalOf([&] { vekMergeDataSetArrayBySampling(Zs, 3, bad, true); }),
              "vekMergeDataSetArrayBySampling: DataSet 0 has different number of samples from its sampler: 3 != 4");
    // Two samples, to agree with the sampler sb, so that the number of features is the only thing
    // left to object to.
    DataSet wide(vekCreateDataSet(2, 5));
    vekDataSet *mixed[] = {A.get(), nullptr, wide.get()};
    EXPECT_EQ(fatalOf([&] { vekMergeDataSetArrayBySampling(mixed, 3, plans, true); }),
              "vekMergeDataSetArrayBySampling: Datasets with different number of feats: 2, 5");
    EXPECT_EQ(fatalOf([&] { vekMergeDataSetArrayBySampling(Zs, 3, nullptr, true); }),
              "vekMergeDataSetArrayBySampling: Array of Samplers is NULL");
}

TEST(CopyDataSetToDataSet, IntoRoomIdsAndADestinationWithoutVectors) {
    DataSet src = labelled({{1, 2}, {VEK_TRAIN, VEK_TRAIN}});
    src->nclasses = 2;
    DataSet dst = labelled({{1, 1, 2, 2, 1}, {}});
    dst->nclasses = 2;
    dst->ntrainsamples = 4; // wrong on purpose: recounted
    // The two source samples overwrite slots 2 and 3, while slots 0, 1 and 4 keep what they had.
    // The ids of the whole destination are renumbered, not just those of the copied slots.
    vekCopyDataSetToDataSet(src.get(), dst.get(), 2);
    EXPECT_EQ(firstFeatures(dst.get()), (std::vector<float>{0, 1, 0, 1, 4}));
    EXPECT_EQ(field(dst.get(), &vekSample::id), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(dst->ntrainsamples, 2);

    // a destination without any vector gets its own matrix first
    vekDataSet *bare = vekCreateDataSetWithoutFeatsVector(3, 2);
    DataSet hold(bare);
    // Class and group counts have to match those of the source, as the messages at the end of this
    // test show, and this set was not built by labelled(), so they are filled in by hand.
    bare->nclasses = 2;
    bare->ngroups = 3;
    vekCopyDataSetToDataSet(src.get(), bare, 1);
    ASSERT_NE(bare->data, nullptr);
    // The sample vectors point into the new matrix, with sample 0 at its start. Copying to index 1
    // fills slots 1 and 2; slot 0 received nothing and reads as zeros.
    EXPECT_EQ(bare->sample[0].feat, bare->data->val);
    EXPECT_EQ(bare->sample[2].feat[1], 10.0f);
    EXPECT_EQ(bare->sample[0].feat[1], 0.0f);

    EXPECT_EQ(fatalOf([&] { vekCopyDataSetToDataSet(src.get(), nullptr, 0); }),
              "vekCopyDataSetToDataSet: The destination dataset is NULL");
    // Two samples placed from index 4 would need six slots, and the destination has five.
    EXPECT_EQ(fatalOf([&] { vekCopyDataSetToDataSet(src.get(), dst.get(), 4); }),
              "vekCopyDataSetToDataSet: The destination dataset does not have the capacity to receive the source "
              "dataset");
    EXPECT_EQ(fatalOf([&] { vekCopyDataSetToDataSet(src.get(), dst.get(), -1); }),
              "vekCopyDataSetToDataSet: Invalid first index -1");
    dst->ngroups = 1;
    EXPECT_EQ(fatalOf([&] { vekCopyDataSetToDataSet(src.get(), dst.get(), 0); }),
              "vekCopyDataSetToDataSet: The source and destination datasets must have the same number of groups");
    // The group count is still wrong at this point, yet the message is the one about classes: that
    // check comes first.
    dst->nclasses = 3;
    EXPECT_EQ(fatalOf([&] { vekCopyDataSetToDataSet(src.get(), dst.get(), 0); }),
              "vekCopyDataSetToDataSet: The source and destination datasets must have the same number of classes");
}

TEST(CopyDataSetToDataSet, FileSetSlotsFromTheSourcesIds) {
    DataSet src = labelled({{1, 2}, {}});
    vekFileSet *fs = vekCreateFileSet(2);
    fs->files[0] = vekCreateFile("s/%06d_%06d.png", 4, 1);
    fs->files[1] = vekCreateFile("s/%06d_%06d.png", 5, 2);
    vekSetRefData(src.get(), fs, VEK_REF_DATA_FILESET);
    vekDestroyFileSet(&fs);
    // Source sample 0 refers to file 1 and sample 1 to file 0, so the destination must receive the
    // files in the order of the samples, not in that of the source's file set.
    src->sample[0].id = 1;
    src->sample[1].id = 0;
    DataSet dst = labelled({{1, 2, 1}, {}});
    vekCopyDataSetToDataSet(src.get(), dst.get(), 1);
    const auto *out = static_cast<const vekFileSet *>(dst->ref_data);
    ASSERT_EQ(out->n, 3);
    // The destination had no file set and gets one with a slot per sample. Slot 0 was not copied
    // to and stays null, which code walking such a set has to expect.
    EXPECT_EQ(out->files[0], nullptr);
    EXPECT_STREQ(out->files[1]->path, "s/000005_000002.png");
    EXPECT_EQ(out->files[1]->label, 5);
    EXPECT_STREQ(out->files[2]->path, "s/000004_000001.png");
    src->sample[0].id = 7;
    EXPECT_EQ(fatalOf([&] { vekCopyDataSetToDataSet(src.get(), dst.get(), 0); }),
              "vekCopyDataSetToDataSet: Sample 0 refers to file 7, outside its file set of 2 files");
}

// ---- Concatenation and swaps ----

TEST(ConcatDatasetFeatures, SideBySide) {
    DataSet A = dataSetOf({{1, 2}, {3, 4}}, 2);
    DataSet B = dataSetOf({{5}, {6}}, 1);
    // Set to a value that would show up in the result: only features are joined, and the true
    // label there must be 0.
    A->sample[0].truelabel = 9;
    // The same set may appear more than once. The widths 2, 1 and 2 add up to the five features
    // checked next.
    vekDataSet *Zs[] = {A.get(), B.get(), A.get()};
    DataSet C(vekConcatDatasetFeatures(Zs, 3));
    ASSERT_EQ(C->nfeats, 5);
    const float want[2][5] = {{1, 2, 5, 1, 2}, {3, 4, 6, 3, 4}};
    for (int i = 0; i < 2; i++)
        for (int k = 0; k < 5; k++) EXPECT_EQ(C->sample[i].feat[k], want[i][k]);
    EXPECT_EQ(C->sample[0].truelabel, 0);
    // Zero data sets give null and no fatal error, unlike a null entry or a different number of
    // samples.
    EXPECT_EQ(vekConcatDatasetFeatures(Zs, 0), nullptr);
    DataSet three(vekCreateDataSet(3, 1));
    vekDataSet *odd[] = {A.get(), three.get()};
    EXPECT_EQ(fatalOf([&] { vekConcatDatasetFeatures(odd, 2); }), "vekConcatDatasetFeatures: Incompatible datasets.");
    vekDataSet *holes[] = {A.get(), nullptr};
    EXPECT_EQ(fatalOf([&] { vekConcatDatasetFeatures(holes, 2); }), "vekConcatDatasetFeatures: Dataset 1 is NULL");
}

TEST(SwitchSamples, SwapsAllButTheGroup) {
    DataSet Z = labelled({{1, 2}, {VEK_TRAIN, VEK_TEST}});
    // The last argument is the number of features. The groups 1 and 2 stay with their places in
    // the array while everything else checked here changes sides.
    vekSwitchSamples(&Z->sample[0], &Z->sample[1], 2);
    EXPECT_EQ(field(Z.get(), &vekSample::id), (std::vector<int>{51, 50}));
    EXPECT_EQ(field(Z.get(), &vekSample::truelabel), (std::vector<int>{2, 1}));
    EXPECT_EQ(field(Z.get(), &vekSample::group), (std::vector<int>{1, 2}));
    EXPECT_EQ(Z->sample[0].status, static_cast<unsigned>(VEK_TEST));
    EXPECT_EQ(Z->sample[0].weight, 0.5f);
    EXPECT_EQ(Z->sample[0].feat[1], 10.0f);
    EXPECT_EQ(Z->sample[1].feat[0], 0.0f);
    EXPECT_EQ(fatalOf([&] { vekSwitchSamples(nullptr, &Z->sample[1], 2); }), "vekSwitchSamples: Sample is NULL");
}

TEST(SwitchNotSVsPerErrorSamples, EachErrorTakesOneCandidate) {
    DataSet train = labelled({{1, 1, 1, 1, 1, 1}, {}});
    DataSet test = labelled({{2, 2, 2}, {}});
    // Ids from 90 mark test samples, while training ids are 50 plus the index. After the swap an
    // id tells where a sample came from.
    for (int i = 0; i < 3; i++) test->sample[i].id = 90 + i;
    int not_svs[] = {0, 2, 3, 5};
    const int errors[] = {2, 0};
    vekRandomSeed(6);
    // The candidate list is reordered by the call: used candidates gather at its end, filled from
    // the back. The first error, test sample 2, is paired with not_svs[3] and the second, test
    // sample 0, with not_svs[2].
    vekSwitchNotSVsPerErrorSamples(train.get(), test.get(), not_svs, 4, errors, 2);
    // the two errors went to two distinct candidates, moved to the end of the list
    std::set<int> moved;
    for (int k = 2; k < 4; k++) {
        EXPECT_GE(train->sample[not_svs[k]].id, 90);
        moved.insert(not_svs[k]);
    }
    // Two distinct positions, so no candidate was used twice. The checks hold whichever candidates
    // the random draw picks.
    EXPECT_EQ(moved.size(), 2u);
    EXPECT_EQ(std::set<int>(not_svs, not_svs + 4), (std::set<int>{0, 2, 3, 5}));
    // The training sample that left place not_svs[3] had the id 50 plus that index, so this shows
    // a true exchange and not a one-way copy.
    EXPECT_EQ(test->sample[2].id, 50 + not_svs[3]);
    EXPECT_EQ(test->sample[0].id, 50 + not_svs[2]);
    // Test sample 1 is not among the errors and has to stay untouched.
    EXPECT_EQ(test->sample[1].id, 91);
    int far[] = {9};
    EXPECT_EQ(fatalOf([&] { vekSwitchNotSVsPerErrorSamples(train.get(), test.get(), far, 1, errors, 2); }),
              "vekSwitchNotSVsPerErrorSamples: Training sample 9 is outside 0..5");
    const int badErrors[] = {3};
    EXPECT_EQ(fatalOf([&] { vekSwitchNotSVsPerErrorSamples(train.get(), test.get(), not_svs, 4, badErrors, 1); }),
              "vekSwitchNotSVsPerErrorSamples: Test sample 3 is outside 0..2");
    DataSet wide(vekCreateDataSet(1, 3));
    EXPECT_EQ(fatalOf([&] { vekSwitchNotSVsPerErrorSamples(train.get(), wide.get(), not_svs, 4, errors, 2); }),
              "vekSwitchNotSVsPerErrorSamples: Ztrain->nfeats != Ztest->nfeats");
}

TEST(UpdateFileSetBaseName, NewDirectoryAndSuffix) {
    DataSet Z = labelled({{1, 2}, {}});
    vekFileSet *fs = vekCreateFileSet(2);
    fs->files[0] = vekCreateFile("old/dir/%06d_%06d_mask.png", 1, 1);
    fs->files[1] = vekCreateFile("x/%06d_%06d.png", 2, 2);
    vekSetRefData(Z.get(), fs, VEK_REF_DATA_FILESET);
    vekDestroyFileSet(&fs);
    // The first file name ends in the given suffix, which is removed before it is added again, so
    // it appears once. The second does not end in it, so its whole name, .png included, is kept
    // and the suffix follows.
    DataSet R(vekUpdateFileSetBaseNameFromDataset(Z.get(), "new/", "_mask.png"));
    const auto *out = static_cast<const vekFileSet *>(R->ref_data);
    EXPECT_STREQ(out->files[0]->path, "new/000001_000001_mask.png");
    EXPECT_STREQ(out->files[1]->path, "new/000002_000002.png_mask.png");
    // The renaming happens in the returned set; the file set of the source keeps its old paths.
    EXPECT_STREQ(static_cast<const vekFileSet *>(Z->ref_data)->files[0]->path, "old/dir/000001_000001_mask.png");
    EXPECT_EQ(fatalOf([] { vekUpdateFileSetBaseNameFromDataset(nullptr, "a", "b"); }),
              "vekUpdateFileSetBaseNameFromDataset: Dataset is empty");
    DataSet plain = labelled({{1}, {}});
    EXPECT_EQ(fatalOf([&] { vekUpdateFileSetBaseNameFromDataset(plain.get(), "a", "b"); }),
              "vekUpdateFileSetBaseNameFromDataset: Invalid reference data");
}

} // namespace

} // namespace dataset_algebra
