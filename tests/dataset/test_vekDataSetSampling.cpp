// Sampling plans, the selections that mark a fraction of a data set, random partitions and plans
// applied to file sets. Exact draws are compared with a rand()-driven model in the Python tests;
// here the plans' structure: sizes, proportions, disjointness, repeatability.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dataset/dataset_helpers.hpp"
#include "vekCommon.h"
#include "vekDataSet.h"
#include "vekFileSet.h"
#include "vek_test.hpp"

namespace dataset_sampling {

namespace {

using vek::test::DataSet;
using vek::test::fatalOf;
using vek::test::FileSet;
using vek::test::Sampler;
using vek::test::stderrOf;
using vek::test::stdoutOf;

// The two marks as char, the element type that row() copies out of a plan, so that a braced list
// of marks compares directly with a row.
constexpr char kTrain = VEK_TRAIN;
constexpr char kTest = VEK_TEST;

// Returns a copy, so the row stays valid after the plan is destroyed or refilled. The braces hold
// two pointers, which do not convert to char, so the iterator-pair constructor is chosen and not a
// two-element list. The caller must keep it within 0..niters-1, as nothing is checked here.
std::vector<char> row(const vekSampler *s, int it) { return {s->status[it], s->status[it] + s->nsamples}; }

// Works on the copy made by row(), so the plan's own marks are only read.
int count(const vekSampler *s, int it, char mark) {
    const std::vector<char> r = row(s, it);
    return static_cast<int>(std::count(r.begin(), r.end(), mark));
}

// Training samples of each label in one iteration of a plan.
std::map<int, int> trainedPerLabel(const vekSampler *s, int it, const std::vector<int> &labels) {
    std::map<int, int> out;
    // operator[] creates the entry even when the sample is not trained, so a label with no
    // training sample is present with 0 and is not absent. The expectation {5, 0} for a request of
    // 0 samples depends on this.
    for (std::size_t i = 0; i < labels.size(); i++) out[labels[i]] += s->status[it][i] == kTrain;
    return out;
}

// Expands (label, count) pairs into runs in the order given: {7, 5}, {9, 3} becomes five 7s
// followed by three 9s. The order of the pairs is kept, not sorted.
std::vector<int> labelsOfCounts(const std::vector<std::pair<int, int>> &counts) {
    std::vector<int> labels;
    for (const auto &[label, n] : counts) labels.insert(labels.end(), n, label);
    return labels;
}

// Copies a whole plan by value, so that two plans can be compared by their marks and not by their
// pointers.
std::vector<std::vector<char>> rows(const vekSampler *s) {
    std::vector<std::vector<char>> out;
    for (int i = 0; i < s->niters; i++) out.push_back(row(s, i));
    return out;
}

// ---- Plans ----

TEST(KFold, FoldSizesDifferByOneAndEachSampleIsTestedOnce) {
    vekRandomSeed(7);
    Sampler s(vekKFold(10, 3));
    ASSERT_EQ(s->niters, 3);
    ASSERT_EQ(s->nsamples, 10);
    std::vector<int> sizes;
    for (int f = 0; f < 3; f++) sizes.push_back(count(s.get(), f, kTest));
    // 10 samples over 3 folds leave a remainder of 1, which goes to the first fold: 4, 3, 3.
    EXPECT_EQ(sizes, (std::vector<int>{4, 3, 3}));
    // Summing over the folds for a fixed sample checks that the test sets are a partition: a sum
    // of 0 would be a lost sample and 2 an overlap. The inner loop then rules out cells left
    // without a mark.
    for (int j = 0; j < 10; j++) {
        int tested = 0;
        for (int f = 0; f < 3; f++) tested += s->status[f][j] == kTest;
        EXPECT_EQ(tested, 1) << j;
        for (int f = 0; f < 3; f++) EXPECT_TRUE(s->status[f][j] == kTest || s->status[f][j] == kTrain);
    }
    // Here the roles are swapped: the training sets form the partition, so a sample is trained in
    // one fold and tested in the other two.
    Sampler inv(vekInverseKFold(10, 3));
    for (int j = 0; j < 10; j++) {
        int trained = 0;
        for (int f = 0; f < 3; f++) trained += inv->status[f][j] == kTrain;
        EXPECT_EQ(trained, 1) << j;
    }
    // the same seed, the same folds
    vekRandomSeed(7);
    // The inverse plan built in between has no effect on this comparison, because reseeding puts
    // the generator back to the state from which s was drawn.
    Sampler again(vekKFold(10, 3));
    EXPECT_EQ(rows(again.get()), rows(s.get()));
    EXPECT_EQ(fatalOf([] { vekKFold(10, 0); }), "vekKFold: Invalid number of folds");
    EXPECT_EQ(fatalOf([] { vekInverseKFold(10, -1); }), "vekInverseKFold: Invalid number of folds");
    EXPECT_EQ(fatalOf([] { vekNKFold(10, 2, 0); }), "vekNKFold: Invalid number of folds");
}

TEST(KFold, RepeatedFoldsShuffleOnFromTheLastOrder) {
    vekRandomSeed(11);
    // The arguments are samples, repetitions and folds, in that order: 3 repetitions of 4 folds
    // give 12 iterations. Fold f of repetition r is row r * 4 + f, which the loops below rely on.
    Sampler s(vekNKFold(12, 3, 4));
    ASSERT_EQ(s->niters, 12);
    // each repetition is a partition into folds of 3
    for (int r = 0; r < 3; r++) {
        for (int j = 0; j < 12; j++) {
            int tested = 0;
            for (int f = 0; f < 4; f++) tested += s->status[r * 4 + f][j] == kTest;
            EXPECT_EQ(tested, 1);
        }
        for (int f = 0; f < 4; f++) EXPECT_EQ(count(s.get(), r * 4 + f, kTest), 3);
    }
    // the first repetition is the plain k-fold of the same seed; the next ones shuffle further
    vekRandomSeed(11);
    Sampler one(vekKFold(12, 4));
    for (int f = 0; f < 4; f++) EXPECT_EQ(row(s.get(), f), row(one.get(), f));
    const auto all = rows(s.get());
    // Rows 0 to 3 are the first repetition and rows 4 to 7 the second. A shuffle could by chance
    // give the same partition twice, so this inequality is tied to the seed; another seed or
    // sample count needs a fresh check.
    EXPECT_NE(std::vector<std::vector<char>>(all.begin(), all.begin() + 4),
              std::vector<std::vector<char>>(all.begin() + 4, all.begin() + 8));
}

TEST(LeaveOneOut, RowITestsSampleI) {
    // No seed is set, since the expected rows depend on the index alone: row 2 of 4 has its single
    // test mark at position 2.
    Sampler s(vekLeaveOneOut(4));
    ASSERT_EQ(s->niters, 4);
    EXPECT_EQ(row(s.get(), 2), (std::vector<char>{kTrain, kTrain, kTest, kTrain}));
    for (int i = 0; i < 4; i++) EXPECT_EQ(count(s.get(), i, kTest), 1);
    // With no samples the result is a plan without iterations and not a fatal error.
    Sampler none(vekLeaveOneOut(0));
    EXPECT_EQ(none->niters, 0);
}

TEST(RandomSubsampling, ExactlyNTrainEveryIteration) {
    vekRandomSeed(3);
    // The arguments are samples, iterations and training samples: 7 of the 20 are trained, which
    // leaves 13 for testing.
    Sampler s(vekRandomSubsampling(20, 5, 7));
    for (int it = 0; it < 5; it++) {
        EXPECT_EQ(count(s.get(), it, kTrain), 7);
        EXPECT_EQ(count(s.get(), it, kTest), 13);
    }
    EXPECT_NE(row(s.get(), 0), row(s.get(), 1)); // shuffled again for every iteration
    // The upper limit is inclusive: training 6 of 6 samples is a valid plan with no test mark,
    // while 7 of 6 is refused below.
    Sampler all(vekRandomSubsampling(6, 2, 6));
    for (int it = 0; it < 2; it++) EXPECT_EQ(count(all.get(), it, kTrain), 6);
    EXPECT_EQ(fatalOf([] { vekRandomSubsampling(6, 1, 7); }), "vekRandomSubsampling: Invalid number of training samples.");
    EXPECT_EQ(fatalOf([] { vekRandomSubsampling(6, 1, -1); }),
              "vekRandomSubsampling: Invalid number of training samples.");
    // The training count, 2 of 6, is valid here, so the call gets past that check and the negative
    // number of iterations is what stops it. The message reports both sizes.
    EXPECT_EQ(fatalOf([] { vekRandomSubsampling(6, -1, 2); }),
              "vekRandomSubsampling: Invalid sampler size: 6 samples, -1 iterations");
}

// A class first gets its share of the training samples, n_train * class size / n, truncated. What
// is then missing from n_train is handed out one by one in ascending label order to classes that
// still have samples left. The table gives class sizes, the training count and the expected
// training samples per label.
TEST(StratifiedSubsampling, ProportionsWithTheShortfallInClassOrder) {
    const struct {
        std::vector<std::pair<int, int>> counts;
        int n_train;
        // Four samples over three equal classes make 1.33 each, truncated to 1, and the one left
        // goes to label 1. The last row trains all 9 samples and has labels -2 and 40, so labels
        // need be neither positive nor consecutive.
        std::map<int, int> want;
    } cases[] = {
        // 2.5 and 1.5 truncate to (2, 1); the one left goes to the smaller label
        {{{7, 5}, {9, 3}}, 4, {{7, 3}, {9, 1}}},
        // a class already full never takes the shortfall
        {{{1, 7}, {2, 15}}, 22, {{1, 7}, {2, 15}}},
        {{{3, 10}, {1, 10}, {2, 10}}, 3, {{1, 1}, {2, 1}, {3, 1}}},
        {{{1, 10}, {2, 10}, {3, 10}}, 4, {{1, 2}, {2, 1}, {3, 1}}},
        {{{5, 4}}, 0, {{5, 0}}},
        {{{-2, 3}, {40, 6}}, 9, {{-2, 3}, {40, 6}}},
    };
    for (const auto &c : cases) {
        // labels interleaved, so that the per-class lists are not contiguous
        std::vector<int> labels = labelsOfCounts(c.counts);
        // Reversal puts the last run first: the first case becomes 9 9 9 7 7 7 7 7. Label 7 is
        // still expected to take the extra sample, so the shortfall follows the value of the label
        // and not the order in which labels appear.
        std::reverse(labels.begin(), labels.end());
        const int n = static_cast<int>(labels.size());
        Sampler s(vekStratifiedRandomSubsampling(labels.data(), n, 3, c.n_train));
        for (int it = 0; it < 3; it++) {
            EXPECT_EQ(trainedPerLabel(s.get(), it, labels), c.want) << c.n_train;
            // The two counts adding up to n means that no cell was left without a mark.
            EXPECT_EQ(count(s.get(), it, kTrain) + count(s.get(), it, kTest), n);
        }
    }
    const int labels[] = {1, 2, 1};
    EXPECT_EQ(fatalOf([] { vekStratifiedRandomSubsampling(nullptr, 3, 1, 1); }),
              "vekStratifiedRandomSubsampling: Label Array is NULL");
    // The accepted range is 0 to n inclusive, as the 22-of-22 case above shows. Values beyond
    // either end get the same text, so 4 and -1 differ only in the number printed.
    EXPECT_EQ(fatalOf([&] { vekStratifiedRandomSubsampling(labels, 3, 1, 4); }),
              "vekStratifiedRandomSubsampling: Invalid number of training samples to be sampled/selected: 4 >= 3 "
              "(number of samples).");
    EXPECT_EQ(fatalOf([&] { vekStratifiedRandomSubsampling(labels, 3, 1, -1); }),
              "vekStratifiedRandomSubsampling: Invalid number of training samples to be sampled/selected: -1 >= 3 "
              "(number of samples).");
    // Zero samples are valid as long as the label pointer is not null: the plan keeps its 2
    // iterations, with rows of length 0.
    Sampler empty(vekStratifiedRandomSubsampling(labels, 0, 2, 0));
    EXPECT_EQ(empty->niters, 2);
    EXPECT_EQ(empty->nsamples, 0);
}

TEST(BalancedSubsampling, EqualCountsOrTheSmallestClassEach) {
    const std::vector<int> labels = labelsOfCounts({{1, 5}, {2, 3}});
    std::string warned;
    Sampler s;
    // The smaller class has 3 samples, so two balanced classes offer 2 * 3 = 6. A request for 8 is
    // within the data set but above that, so it is lowered to 6 with a warning on stdout and a
    // plan is still returned.
    warned = stdoutOf([&] { s.reset(vekBalancedRandomSubsampling(labels.data(), 8, 2, 8)); });
    EXPECT_EQ(warned, "\nWarning in vekBalancedRandomSubsampling: \nNumber of Samples after balancing is < than the "
                      "required num of train. samples: 6 < 8\nThen, the number of train. samples will be 6\n\n");
    EXPECT_EQ(trainedPerLabel(s.get(), 1, labels), (std::map<int, int>{{1, 3}, {2, 3}}));
    s.reset(vekBalancedRandomSubsampling(labels.data(), 8, 2, 5));
    // 5 over two classes gives 2 each, and the sample left over goes to the smaller label: 3 and
    // 2.
    EXPECT_EQ(trainedPerLabel(s.get(), 0, labels), (std::map<int, int>{{1, 3}, {2, 2}}));
    // A request above the number of samples is fatal, unlike the request for 8 above, which was
    // merely lowered.
    EXPECT_EQ(fatalOf([&] { vekBalancedRandomSubsampling(labels.data(), 8, 1, 9); }),
              "vekBalancedRandomSubsampling: Invalid number of training samples to be sampled/selected: 9 >= 8 "
              "(number of samples).");
}

// ---- Applying a plan ----

TEST(DataSetSampling, WritesOneIterationKeepingOtherBits) {
    DataSet Z(vekCreateDataSet(4, 1));
    // The starting states combine a mark with another bit, have no mark, or have a mark alone.
    // Sample 0 goes from TRAIN | SUPERVISED to TEST | SUPERVISED: the old mark is removed, the new
    // one set and the other bit kept.
    const unsigned int before[] = {VEK_TRAIN | VEK_SUPERVISED, VEK_TEST | VEK_ERROR, VEK_UNKNOWN, VEK_TRAIN};
    for (int i = 0; i < 4; i++) Z->sample[i].status = before[i];
    Sampler s(vekCreateSampler(4, 2));
    // The 0 stands for a cell that was not filled in. It counts as a test mark, so sample 3 is
    // expected to go from TRAIN to TEST.
    const char marks[] = {kTest, kTrain, kTrain, 0};
    // Row 1 is filled and row 0 is left as vekCreateSampler made it, because the later call with
    // iteration 0 needs an unfilled row.
    std::copy(marks, marks + 4, s->status[1]);
    vekDataSetSampling(Z.get(), s.get(), 1);
    const unsigned int after[] = {VEK_TEST | VEK_SUPERVISED, VEK_TRAIN | VEK_ERROR, VEK_UNKNOWN | VEK_TRAIN, VEK_TEST};
    for (int i = 0; i < 4; i++) EXPECT_EQ(Z->sample[i].status, after[i]) << i;
    // The counter is set from the marks just written, two of them TRAIN, and not adjusted from its
    // earlier value.
    EXPECT_EQ(Z->ntrainsamples, 2);
    // an unfilled plan tests everything
    vekDataSetSampling(Z.get(), s.get(), 0);
    // The mask drops the bits that sampling preserves, such as SUPERVISED, so that just the train
    // and test marks are compared.
    for (int i = 0; i < 4; i++) EXPECT_EQ(Z->sample[i].status & (VEK_TRAIN | VEK_TEST), static_cast<unsigned>(VEK_TEST));
    EXPECT_EQ(Z->ntrainsamples, 0);
    // the plan is not changed by its use
    EXPECT_EQ(row(s.get(), 1), std::vector<char>(marks, marks + 4));

    Sampler other(vekCreateSampler(5, 1));
    // The plan has 2 iterations, so 2 is the first index past the end and -1 the one before the
    // start.
    EXPECT_EQ(fatalOf([&] { vekDataSetSampling(Z.get(), s.get(), 2); }), "vekDataSetSampling: Invalid iteration.");
    EXPECT_EQ(fatalOf([&] { vekDataSetSampling(Z.get(), s.get(), -1); }), "vekDataSetSampling: Invalid iteration.");
    EXPECT_EQ(fatalOf([&] { vekDataSetSampling(Z.get(), other.get(), 0); }),
              "vekDataSetSampling: Invalid number of samples.");
    EXPECT_EQ(fatalOf([&] { vekDataSetSampling(Z.get(), nullptr, 0); }), "vekDataSetSampling: Sampler is NULL");
    EXPECT_EQ(fatalOf([&] { vekDataSetSampling(nullptr, s.get(), 0); }), "vekDataSetSampling: Dataset is NULL");
    // a plan whose sizes promise rows it does not have
    vekSampler hollow{nullptr, 2, 4};
    // Both sizes fit: iteration 0 is below 2, and the 4 samples match the data set. The null table
    // of marks is thus the one thing left to refuse, and it must be caught before a row is read.
    EXPECT_EQ(fatalOf([&] { vekDataSetSampling(Z.get(), &hollow, 0); }),
              "vekDataSetSampling: Sampler is inconsistent: 2 iterations of 4 samples without their marks");
    // Destroying accepts both a pointer to a null plan and a null argument.
    vekSampler *none = nullptr;
    vekDestroySampler(&none);
    vekDestroySampler(nullptr);
    vekSampler zero{};
    // The struct has to come from the heap because vekDestroySampler takes ownership of it and
    // sets the pointer to null. Its zeroed fields stand for a plan that has no table of marks to
    // release.
    vekSampler *z = static_cast<vekSampler *>(std::calloc(1, sizeof(vekSampler)));
    *z = zero;
    vekDestroySampler(&z);
    EXPECT_EQ(z, nullptr);
}

// ---- Selections ----

TEST(SelectUnsupTrainSamples, FractionsCountsAndTheirLimits) {
    DataSet Z(vekCreateDataSet(100, 1));
    vekRandomSeed(5);
    // The last argument is a fraction up to 1 and an absolute count above 1: 0.3 of 100 gives 30
    // and 1.0 gives all 100, while 10.0 further down gives 10. The middle argument is the number
    // of skips.
    EXPECT_EQ(vekSelectUnsupTrainSamples(Z.get(), 0, 0.3f), 30);
    EXPECT_EQ(vekCountSamples(Z.get(), VEK_TRAIN), 30);
    EXPECT_EQ(vekCountSamples(Z.get(), VEK_TEST), 70);
    EXPECT_EQ(Z->ntrainsamples, 30);
    for (int i = 0; i < 100; i++) {
        const unsigned s = Z->sample[i].status;
        // Equality, not a bit test: after a selection a status holds one mark and nothing else.
        EXPECT_TRUE(s == VEK_TRAIN || s == VEK_TEST);
    }
    EXPECT_EQ(vekSelectUnsupTrainSamples(Z.get(), 3, 10.0f), 10); // an absolute count
    EXPECT_EQ(vekCountSamples(Z.get(), VEK_TRAIN), 10);
    // A selection overwrites the whole status, unlike applying a plan, which keeps the other bits.
    // Taking all 100 samples makes sure that sample 5 is trained, so its status must be TRAIN with
    // the ERROR bit gone.
    Z->sample[5].status = VEK_ERROR;
    EXPECT_EQ(vekSelectUnsupTrainSamples(Z.get(), 0, 1.0f), 100);
    EXPECT_EQ(Z->sample[5].status, static_cast<unsigned>(VEK_TRAIN));
    EXPECT_EQ(vekSelectUnsupTrainSamples(Z.get(), 0, 100.0f), 100);
    const struct {
        float perc;
        std::string want;
    } errors[] = {
        {0.001f, "Percentage is too low for this dataset"},
        {0.0f, "Invalid percentage of training samples"},
        {-2.0f, "Invalid percentage of training samples"},
        {NAN, "Invalid percentage of training samples"},
        {101.0f, "Number of training samples 101 > 100"},
        {1e20f, "Number of training samples 2147483647 > 100"},
    };
    // 0.001 of 100 is 0.1, which truncates to 0 samples and is too low. 101 is read as a count and
    // exceeds 100. 1e20 does not fit an int and is reported as the largest int, 2147483647.
    for (const auto &e : errors) {
        // Set anew for each case as a sentinel: a selection that had begun would have replaced it
        // with TRAIN or TEST.
        Z->sample[0].status = VEK_SUPERVISED;
        EXPECT_EQ(fatalOf([&] { vekSelectUnsupTrainSamples(Z.get(), 0, e.perc); }), "vekSelectUnsupTrainSamples: " + e.want);
        EXPECT_EQ(Z->sample[0].status, static_cast<unsigned>(VEK_SUPERVISED)); // checked before any change
    }
}

TEST(SelectUnsupTrainSamples, SkipsDelayButDoNotChangeTheCount) {
    // With skips every position needs skips + 1 draws: the same count, other samples.
    DataSet Z(vekCreateDataSet(50, 1));
    vekRandomSeed(9);
    vekSelectUnsupTrainSamples(Z.get(), 0, 0.2f);
    std::vector<unsigned> plain;
    for (int i = 0; i < 50; i++) plain.push_back(Z->sample[i].status);
    // Going back to the same seed makes both runs start from the same generator state, so a
    // difference between the selections comes from the skips alone.
    vekRandomSeed(9);
    EXPECT_EQ(vekSelectUnsupTrainSamples(Z.get(), 4, 0.2f), 10);
    std::vector<unsigned> skipped;
    for (int i = 0; i < 50; i++) skipped.push_back(Z->sample[i].status);
    EXPECT_EQ(std::count(skipped.begin(), skipped.end(), VEK_TRAIN), 10);
    EXPECT_NE(plain, skipped);
}

TEST(SelectUnsupTrainSamplesByWeight, HeavySamplesAreTakenFirst) {
    DataSet Z(vekCreateDataSet(200, 1));
    // The 20 multiples of 10 are heavy and the others are NaN or negative, both of which must act
    // as the lightest weight. With sample 7 raised below there are 21 heavy samples, one more than
    // the 20 that 0.1 of 200 asks for.
    for (int i = 0; i < 200; i++) Z->sample[i].weight = i % 10 == 0 ? 4095.0f : (i % 3 == 0 ? NAN : -7.0f);
    Z->sample[7].weight = 1e9f; // clamped to 4095
    vekRandomSeed(2);
    EXPECT_EQ(vekSelectUnsupTrainSamplesByWeight(Z.get(), 0.1f), 20);
    int heavy = 0;
    for (int i = 0; i < 200; i++) {
        // Counts the heavy samples among those taken. As 20 are taken, a single light one would
        // bring the total below 20.
        if (Z->sample[i].status == VEK_TRAIN) heavy += i % 10 == 0 || i == 7;
    }
    // 21 samples never skip, 179 skip 100 times each: the 20 taken are heavy ones
    EXPECT_EQ(heavy, 20);
    EXPECT_EQ(Z->ntrainsamples, 20);
    // Here 2.0 is refused, whereas vekSelectUnsupTrainSamples would read it as a count of two
    // samples.
    EXPECT_EQ(fatalOf([&] { vekSelectUnsupTrainSamplesByWeight(Z.get(), 2.0f); }),
              "vekSelectUnsupTrainSamplesByWeight: Invalid percentage of training samples");
    EXPECT_EQ(fatalOf([&] { vekSelectUnsupTrainSamplesByWeight(Z.get(), 0.001f); }),
              "vekSelectUnsupTrainSamplesByWeight: Percentage is too low for this dataset");
}

TEST(SelectSupTrainSamples, QuotasPerClassAndTheDeprecationNotice) {
    DataSet Z(vekCreateDataSet(30, 1));
    for (int i = 0; i < 30; i++) Z->sample[i].truelabel = i < 20 ? 1 : 2;
    // nclasses has to be set by hand after the labels: the selection takes 1..nclasses as the
    // range of valid labels and does not derive it from the samples.
    Z->nclasses = 2;
    vekRandomSeed(4);
    int n = 0;
    const std::string notice = stderrOf([&] { n = vekSelectSupTrainSamples(Z.get(), 0.5f); });
    EXPECT_NE(notice.find("The function \"vekSelectSupTrainSamples\" is deprecated.\nUse the function "
                          "\"vekDataSetSampling/vekStratifiedRandomSubsampling\".\nUse vekDataSetSampling with a "
                          "vekStratifiedRandomSubsampling strategy."),
              std::string::npos);
    EXPECT_EQ(n, 15);
    EXPECT_EQ(Z->ntrainsamples, 15);
    EXPECT_EQ(vekCountSamplesTrueLabel(Z.get(), 1, VEK_TRAIN), 10);
    EXPECT_EQ(vekCountSamplesTrueLabel(Z.get(), 2, VEK_TRAIN), 5);
    // The return value of stderrOf is dropped: the wrapper just keeps the repeated notice out of
    // the test's output.
    stderrOf([&] { n = vekSelectSupTrainSamples(Z.get(), 1.0f); });
    EXPECT_EQ(n, 30);
    // a class whose quota truncates to 0 trains nothing, and the count says so
    Z->sample[0].truelabel = 3;
    Z->nclasses = 3;
    stderrOf([&] { n = vekSelectSupTrainSamples(Z.get(), 0.5f); });
    // Moving sample 0 to class 3 leaves class 1 with 19 samples: 9.5 truncates to 9, class 2 gives
    // 5, and class 3 has a quota of 0.5, which truncates to 0.
    EXPECT_EQ(n, 9 + 5);
    EXPECT_EQ(vekCountSamplesTrueLabel(Z.get(), 3, VEK_TRAIN), 0);

    std::string err;
    // Class 4 is within nclasses but has no samples, which is fatal, unlike a class whose quota
    // truncates to 0. The class number goes to stderr and not into the fatal message, so both are
    // captured, one inside the other.
    Z->nclasses = 4;
    err = stderrOf([&] { EXPECT_EQ(fatalOf([&] { vekSelectSupTrainSamples(Z.get(), 0.5f); }),
                                   "vekSelectSupTrainSamples: No available samples"); });
    EXPECT_NE(err.find("For class 4\n"), std::string::npos);
    // Sample 0 still has label 3 from above, which now lies outside 1..2.
    Z->nclasses = 2;
    stderrOf([&] {
        EXPECT_EQ(fatalOf([&] { vekSelectSupTrainSamples(Z.get(), 0.5f); }),
                  "vekSelectSupTrainSamples: True label 3 of sample 0 is outside 1..2 (nclasses)");
        Z->nclasses = 0;
        EXPECT_EQ(fatalOf([&] { vekSelectSupTrainSamples(Z.get(), 0.5f); }),
                  "vekSelectSupTrainSamples: There are no classes");
        // Back to a number of classes that fits the labels, so that the two calls below fail on
        // the percentage and not on an earlier check.
        Z->nclasses = 3;
        EXPECT_EQ(fatalOf([&] { vekSelectSupTrainSamples(Z.get(), 1.5f); }),
                  "vekSelectSupTrainSamples: Invalid percentage of training samples");
        EXPECT_EQ(fatalOf([&] { vekSelectSupTrainSamples(Z.get(), 0.01f); }),
                  "vekSelectSupTrainSamples: Percentage is too low for this dataset");
    });
}

// ---- Random partitions ----

TEST(RandomPartitions, TheLastTakesTheRemainderAndEverySampleLiesInOne) {
    // Each part gets n / P samples by integer division and the last also the remainder: 10 over 4
    // gives 2, 2, 2 and 2 + 2. With more parts than samples, as in 3 over 5, the first parts are
    // empty and the last holds everything.
    const struct {
        int n, P;
        std::vector<int> sizes;
    } cases[] = {{10, 4, {2, 2, 2, 4}}, {9, 3, {3, 3, 3}}, {3, 5, {0, 0, 0, 0, 3}}, {5, 1, {5}}};
    for (const auto &c : cases) {
        for (bool copy : {true, false}) {
            DataSet Z(vekCreateDataSet(c.n, 2));
            for (int i = 0; i < c.n; i++) {
                // The id encodes the original position, and the feature and the status are derived
                // from that position. A sample can therefore be traced back from s.id - 100 in
                // whichever part the shuffle put it.
                Z->sample[i].id = 100 + i;
                Z->sample[i].feat[0] = static_cast<float>(i);
                Z->sample[i].status = i % 2 ? VEK_TRAIN : VEK_TEST;
                // Set to a value other than 0 so that the reset expected in the parts can be seen.
                Z->sample[i].numberTimesChecked = 3;
            }
            Z->nclasses = 4;
            Z->ngroups = 2;
            vekDataSet **parts = nullptr;
            ASSERT_EQ(vekSplitDatasetIntoRandomlyDataSetArray(Z.get(), c.P, &parts, copy), c.P);
            std::multiset<int> seen;
            for (int p = 0; p < c.P; p++) {
                const vekDataSet *Zp = parts[p];
                EXPECT_EQ(Zp->nsamples, c.sizes[p]);
                EXPECT_EQ(Zp->nclasses, 4);
                EXPECT_EQ(Zp->ngroups, 2);
                EXPECT_EQ(Zp->ntrainsamples, vekCountSamples(Zp, VEK_TRAIN));
                for (int k = 0; k < Zp->nsamples; k++) {
                    const vekSample &s = Zp->sample[k];
                    seen.insert(s.id);
                    EXPECT_EQ(s.feat[0], static_cast<float>(s.id - 100));
                    EXPECT_EQ(s.status, static_cast<unsigned>((s.id - 100) % 2 ? VEK_TRAIN : VEK_TEST));
                    EXPECT_EQ(s.numberTimesChecked, 0);
                    if (!copy) {
                        // Compares pointers: without copying, a part's sample uses the very
                        // feature vector of the original data set.
                        EXPECT_EQ(s.feat, Z->sample[s.id - 100].feat);
                    }
                }
            }
            // Multisets, so that a sample placed in two parts shows up as well as one that was
            // lost.
            std::multiset<int> all;
            for (int i = 0; i < c.n; i++) all.insert(100 + i);
            EXPECT_EQ(seen, all);
            // The flag must be the one given to the split. With false the feature vectors still
            // belong to Z, which releases them at the end of this scope.
            vekDestroyDataSetArray(&parts, c.P, copy);
        }
    }
    DataSet Z(vekCreateDataSet(4, 1));
    vekDataSet **parts = nullptr;
    EXPECT_EQ(fatalOf([&] { vekSplitDatasetIntoRandomlyDataSetArray(Z.get(), 0, &parts, true); }),
              "vekSplitDatasetIntoRandomlyDataSetArray: Number of partitions for dataset 0 <= 0");
    EXPECT_EQ(fatalOf([&] { vekSplitDatasetIntoRandomlyDataSetArray(nullptr, 2, &parts, true); }),
              "vekSplitDatasetIntoRandomlyDataSetArray: Dataset to be splitted is NULL");
}

// ---- File sets ----

FileSet fileSetOf(const std::vector<int> &labels) {
    FileSet fs(vekCreateFileSet(static_cast<long>(labels.size())));
    // The label is given through the file name alone: label 1 at index 2 gives
    // dir/000001_000003.png. The stratified split below depends on it being found again as
    // files[i]->label.
    for (std::size_t i = 0; i < labels.size(); i++) fs->files[i] = vekCreateFile("dir/%06d_%06zu.png", labels[i], i + 1);
    return fs;
}

TEST(FileSetPlans, SampleExtractAndSplitInTwo) {
    FileSet fs = fileSetOf({1, 1, 1, 2, 2, 2, 2, 2});
    Sampler s(vekCreateSampler(8, 1));
    for (int i = 0; i < 8; i++) s->status[0][i] = i < 3 ? kTrain : kTest;
    vekSampleFileSet(fs.get(), s.get(), 0);
    FileSet train(vekExtractFileSamples(fs.get(), VEK_TRAIN));
    ASSERT_EQ(train->n, 3);
    // Extraction keeps the order of the file set, so the third training file is the third file of
    // fs.
    EXPECT_STREQ(train->files[2]->path, "dir/000001_000003.png");
    EXPECT_NE(train->files[0], fs->files[0]); // deep copies
    FileSet none(vekExtractFileSamples(fs.get(), VEK_ERROR));
    EXPECT_EQ(none->n, 0);

    vekRandomSeed(1);
    vekFileSet *tr = vekCreateFileSet(0); // replaced, not leaked
    vekFileSet *te = nullptr;
    vekSplitFileSetInTwo(fs.get(), 4, 1, &tr, &te);
    // The holders are made after the call because the split may replace what tr and te point to; a
    // holder made earlier would keep a stale pointer.
    FileSet hold_tr(tr), hold_te(te);
    ASSERT_EQ(tr->n, 4);
    ASSERT_EQ(te->n, 4);
    int ones = 0;
    for (long i = 0; i < tr->n; i++) ones += tr->files[i]->label == 1;
    EXPECT_EQ(ones, 2); // 1.5 and 2.5 truncate to 1 and 2, the shortfall goes to label 1
    int marked = 0;
    // The split also leaves its marks in the source set, so fs itself shows which 4 files were
    // chosen.
    for (long i = 0; i < fs->n; i++) marked += fs->files[i]->status == kTrain;
    EXPECT_EQ(marked, 4);
    // The earlier sets now belong to hold_tr and hold_te. Passing their pointers again would let
    // the next split release them as old outputs, and the holders would release them a second
    // time.
    tr = te = nullptr;
    // Method 0 makes no promise about labels here, so just the sizes are checked: 3 of the 8
    // files, and the other 5.
    vekSplitFileSetInTwo(fs.get(), 3, 0, &tr, &te);
    FileSet hold_tr2(tr), hold_te2(te);
    EXPECT_EQ(tr->n, 3);
    EXPECT_EQ(te->n, 5);

    EXPECT_EQ(fatalOf([&] { vekSplitFileSetInTwo(fs.get(), 3, 2, &tr, &te); }),
              "vekSplitFileSetInTwo: Invalid sampling method chosen");
    EXPECT_EQ(fatalOf([&] { vekSampleFileSet(fs.get(), s.get(), 1); }), "vekSampleFileSet: Invalid iteration.");
    Sampler other(vekCreateSampler(3, 1));
    EXPECT_EQ(fatalOf([&] { vekSampleFileSet(fs.get(), other.get(), 0); }), "vekSampleFileSet: Invalid number of samples.");
}

} // namespace

} // namespace dataset_sampling
