// The t-SNE front end on data sets. Embedding quality against scikit-learn is in
// tests/python/classification/test_tsne.py.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "vekCommon.h"
#include "vekDataSet.h"
#include "vekManifold.h"
#include "vekMatrix.h"
#include "vek_test.hpp"

namespace manifold {

namespace {

using vek::test::fatalOf;
using vek::test::stdoutOf;

// nsamples samples of nfeats features drawn from the process's generator, with labels.
vekDataSet *randomSet(int nsamples, int nfeats, unsigned seed) {
    // Reseeds the generator shared by the whole process, so a test that needs a given state
    // afterwards must seed again after this call.
    vekRandomSeed(seed);
    vekDataSet *Z = vekCreateDataSet(nsamples, nfeats);
    for (int i = 0; i < nsamples; i++) {
        // The sample's class shifts every feature by 0, 1 or 2, which gives the embedding three
        // groups to work with.
        for (int f = 0; f < nfeats; f++) Z->sample[i].feat[f] = vekRandomUniform(0.0f, 1.0f) + (i % 3);
        Z->sample[i].truelabel = 1 + i % 3;
        // The fields follow different patterns, so a result that mixed two of them up would be
        // noticed: sample 5 has true label 3, label 3, id 105, group 1 and weight 2.5.
        Z->sample[i].label = 2 + i % 2;
        Z->sample[i].id = 100 + i;
        Z->sample[i].group = i % 4;
        Z->sample[i].weight = 0.5f * i;
        Z->sample[i].status = VEK_TRAIN;
    }
    Z->nclasses = 3;
    Z->ngroups = 3;
    Z->ntrainsamples = nsamples;
    return Z;
}

TEST(Tsne, DefaultsFollowTheSampleCount) {
    struct Case {
        int nsamples;
        double perplexity;
    } cases[] = {{91, 30.0}, {90, 29.0}, {5, 1.0}, {4, 0.0}, {1, 0.0}};
    // The default is 30 unless the set is too small, and 3 x perplexity stays within nsamples - 1.
    // With 91 samples 90 just fits; with 90 samples it exceeds 89, so 29 is used. Very small sets
    // get 0.
    for (const Case &c : cases) {
        vekDataSet *Z = vekCreateDataSet(c.nsamples, 2);
        vekTsne *t = vekCreateTsne(Z);
        EXPECT_EQ(t->perplexity, c.perplexity) << c.nsamples;
        EXPECT_EQ(t->no_dims, 2u);
        EXPECT_EQ(t->theta, 0.5);
        EXPECT_EQ(t->max_iter, 1000u);
        EXPECT_EQ(t->stop_lying_iter, 100u);
        EXPECT_EQ(t->mom_switch_iter, 250u);
        EXPECT_EQ(t->eta, 200.0);
        EXPECT_EQ(t->reserved, 20.0);
        EXPECT_TRUE(t->normalize);
        EXPECT_FALSE(t->ownsDataSet);
        vekDestroyTsne(&t);
        EXPECT_EQ(t, nullptr);
        EXPECT_EQ(Z->nsamples, c.nsamples); // the caller's set is left alone
        vekDestroyDataSet(&Z);
    }
    vekTsne *none = vekCreateTsne(nullptr);
    EXPECT_EQ(none->perplexity, 30.0);
    vekDestroyTsne(&none);
    vekDestroyTsne(nullptr);
    // none was cleared by the first destroy, so this passes the address of a null pointer, unlike
    // the plain null above.
    vekDestroyTsne(&none);
    // A record that owns its set releases it (the leak check sees the rest).
    vekTsne *owner = vekCreateTsne(vekCreateDataSet(3, 2));
    // Ownership is off by default. Once it is set, the record must be the only one to release the
    // set, so no pointer to it is kept here.
    owner->ownsDataSet = true;
    vekDestroyTsne(&owner);
}

TEST(Tsne, EqualDimensionsNormaliseTheFeatures) {
    vekDataSet *Z = randomSet(7, 2, 1);
    for (int i = 0; i < 7; i++) Z->sample[i].feat[1] = 3.0f; // no range: becomes 0
    vekDataSet *R = nullptr;
    const std::string out = stdoutOf([&] { R = vekDimReductionByTSNE(Z, 2, 1.0, 1000); });
    EXPECT_EQ(out, "\nWarning in vekComputeTsneProjection: \nInput dataset dimension is equal to desired dimension\n");
    // Start values far outside the features, which lie between 0 and 3, so the first sample
    // replaces both.
    float lo = 1e9f, hi = -1e9f;
    for (int i = 0; i < 7; i++) {
        lo = std::fmin(lo, Z->sample[i].feat[0]);
        hi = std::fmax(hi, Z->sample[i].feat[0]);
    }
    for (int i = 0; i < 7; i++) {
        EXPECT_NEAR(R->sample[i].feat[0], (Z->sample[i].feat[0] - lo) / (hi - lo), 1e-6);
        EXPECT_EQ(R->sample[i].feat[1], 0.0f);
        // The projection holds doubles and the features floats, so the value is narrowed before
        // the exact comparison.
        EXPECT_EQ(R->sample[i].feat[0], static_cast<float>(Z->projection->val[Z->projection->tbrow[i]]));
    }
    vekDestroyDataSet(&R);
    vekDestroyDataSet(&Z);
}

TEST(Tsne, ResultCarriesTheSamplesAndTheProjection) {
    vekDataSet *Z = randomSet(40, 5, 2);
    vekSetRefData(Z, nullptr, VEK_REF_DATA_NULL);
    vekDataSet *R = nullptr;
    // Filling the set has moved the generator on. Seeding right before the reduction gives a state
    // that the repeat further down can restore.
    vekRandomSeed(9);
    const std::string out = stdoutOf([&] { R = vekDimReductionByTSNE(Z, 2, 5.0, 300); });
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(out.rfind("Iteration ", 0), 0u) << out;
    ASSERT_EQ(R->nsamples, 40);
    ASSERT_EQ(R->nfeats, 2);
    EXPECT_EQ(R->nclasses, 3);
    EXPECT_EQ(R->ngroups, 3);
    EXPECT_EQ(R->ntrainsamples, 40);
    ASSERT_NE(Z->projection, nullptr);
    EXPECT_EQ(Z->projection->nrows, 40);
    EXPECT_EQ(Z->projection->ncols, 2);
    for (int d = 0; d < 2; d++) {
        // The bounds start at the opposite ends of [0, 1]. Ending at exactly 0 and 1 therefore
        // shows that both ends are reached and that no value lies outside.
        float lo = 1.0f, hi = 0.0f;
        for (int i = 0; i < 40; i++) {
            const float v = R->sample[i].feat[d];
            lo = std::fmin(lo, v);
            hi = std::fmax(hi, v);
            EXPECT_EQ(v, static_cast<float>(Z->projection->val[Z->projection->tbrow[i] + d]));
        }
        EXPECT_EQ(lo, 0.0f);
        EXPECT_EQ(hi, 1.0f);
    }
    for (int i = 0; i < 40; i++) {
        const vekSample &s = Z->sample[i], &r = R->sample[i];
        EXPECT_EQ(r.truelabel, s.truelabel);
        EXPECT_EQ(r.label, s.label);
        EXPECT_EQ(r.id, s.id);
        EXPECT_EQ(r.group, s.group);
        EXPECT_EQ(r.weight, s.weight);
        EXPECT_EQ(r.status, s.status);
        // The features are rows of R's own matrix, not separate buffers, so they live only as long
        // as R's matrix does.
        EXPECT_EQ(r.feat, R->data->val + R->data->tbrow[i]);
        EXPECT_EQ(r.projection, nullptr);
        EXPECT_EQ(s.projection, nullptr); // never pointed into a matrix: left alone
    }
    // The same seed repeats the embedding.
    vekDataSet *again = nullptr;
    vekRandomSeed(9);
    stdoutOf([&] { again = vekDimReductionByTSNE(Z, 2, 5.0, 300); });
    for (int k = 0; k < 80; k++) EXPECT_EQ(again->data->val[k], R->data->val[k]);
    vekDestroyDataSet(&again);
    vekDestroyDataSet(&R);
    vekDestroyDataSet(&Z);
}

TEST(Tsne, SamplesPointingIntoTheFormerProjectionFollowTheNewOne) {
    // As a data set read from a file: each sample's projection is its row of Z's matrix.
    vekDataSet *Z = randomSet(12, 3, 4);
    // Five columns and twelve rows, so the two-column projection cannot be mistaken for this one.
    // The sample pointers set below would dangle if they were not moved when the matrix is
    // replaced.
    Z->projection = vekCreateDoubleMatrix(5, 12);
    for (int i = 0; i < 12; i++) Z->sample[i].projection = Z->projection->val + Z->projection->tbrow[i];
    // One sample without a pointer, to show that null stays null while its neighbours are
    // redirected.
    Z->sample[3].projection = nullptr;
    vekTsne *t = vekCreateTsne(Z);
    t->max_iter = 50;
    // The default for 12 samples is replaced by a fixed value within the limit: 3 x 3 = 9 does not
    // exceed 11.
    t->perplexity = 3.0;
    stdoutOf([&] { vekComputeTsneProjection(t); });
    for (int i = 0; i < 12; i++) {
        if (i == 3) {
            EXPECT_EQ(Z->sample[i].projection, nullptr);
            continue;
        }
        // Asserted, not just expected, because the next line reads through the pointer.
        ASSERT_EQ(Z->sample[i].projection, Z->projection->val + Z->projection->tbrow[i]);
        EXPECT_EQ(Z->sample[i].projection[1], t->Y[i * 2 + 1]);
    }
    EXPECT_EQ(t->D, 3u);
    ASSERT_NE(t->X, nullptr);
    // A second projection with the record replaces the buffers (the leak check sees the first).
    t->no_dims = 3;
    stdoutOf([&] { vekComputeTsneProjection(t); });
    EXPECT_EQ(t->X, nullptr);
    EXPECT_EQ(Z->projection->ncols, 3);
    EXPECT_EQ(Z->sample[0].projection, Z->projection->val);
    vekDestroyTsne(&t);
    vekDestroyDataSet(&Z);
}

TEST(Tsne, IterationCountsBeyondThe32BitRangeAreClamped) {
    // Identical samples stall the error soon after the exaggeration, so a count of 2^32 + 5
    // iterations clamped to INT_MAX ends by the stall rule, where a wrapped one would run 5.
    vekDataSet *Z = vekCreateDataSet(31, 3);
    for (int i = 0; i < 31; i++)
        for (int f = 0; f < 3; f++) Z->sample[i].feat[f] = 2.0f;
    vekTsne *t = vekCreateTsne(Z);
    // The largest perplexity 31 samples allow: 3 x 10 = 30 = 31 - 1.
    t->perplexity = 10.0;
    // The low 32 bits of this count are 5, which is what a plain narrowing would leave.
    t->max_iter = (1ull << 32) + 5;
    t->stop_lying_iter = 20;
    t->mom_switch_iter = 3;
    vekRandomSeed(2);
    const std::string out = stdoutOf([&] { vekComputeTsneProjection(t); });
    int iter = -1;
    // Reads the first reported iteration only. It must be at least 51, which a run of 5 iterations
    // cannot reach, and below 100000, which shows that the run did not go on towards INT_MAX.
    ASSERT_EQ(std::sscanf(out.c_str(), "Iteration %d: error is", &iter), 1) << out;
    EXPECT_GE(iter, 20 + 31);
    EXPECT_LT(iter, 100000);
    vekDestroyTsne(&t);
    vekDestroyDataSet(&Z);
}

TEST(Tsne, BadInput) {
    vekDataSet *Z = randomSet(10, 3, 5);
    EXPECT_EQ(fatalOf([&] { vekDimReductionByTSNE(nullptr, 2, 1.0, 10); }),
              "vekDataSetFromTSNEProjection: Dataset is NULL");
    EXPECT_EQ(fatalOf([&] { vekDimReductionByTSNE(Z, 0, 1.0, 10); }),
              "vekDataSetFromTSNEProjection: Can not compute projection. Low-dimensional space must have at least one "
              "dimension");
    // Four dimensions from three features. Equal numbers are accepted with a warning, so this is
    // the first count refused.
    EXPECT_EQ(fatalOf([&] { vekDimReductionByTSNE(Z, 4, 1.0, 10); }),
              "vekComputeTsneProjection: Can not comput projection. Low-dimensional space is greater than "
              "high-dimensional space");
    // What the engine can work with is checked in front of it, as the library's error: a perplexity
    // too large for the samples (3 x 3 = 9 neighbours of 10 samples is the most), a negative or NaN
    // one, no samples at all.
    vekDataSet *none = vekCreateDataSet(0, 3);
    // Each row breaks one rule: 3 x 3.5 = 10.5 exceeds 9, -1 is negative, and NaN compares false
    // with everything, so a bare test for less than zero would let it through. The empty set gets
    // perplexity 0 so that its size is what fails.
    const struct {
        vekDataSet *Z;
        double perplexity;
        std::string want;
    } engine[] = {
        {Z, 3.5, "vekComputeTsneProjection: Perplexity 3.500000 too large for the number of data points: 3 x perplexity "
                 "must not exceed 10 - 1"},
        {Z, -1.0, "vekComputeTsneProjection: Perplexity -1.000000 must not be negative"},
        {Z, std::nan(""), "vekComputeTsneProjection: Perplexity nan must not be negative"},
        {none, 0.0, "vekComputeTsneProjection: Can not compute projection. High-dimensional dataset has no samples"},
    };
    for (const auto &c : engine) EXPECT_EQ(fatalOf([&] { vekDimReductionByTSNE(c.Z, 2, c.perplexity, 10); }), c.want);
    // The limit itself is accepted: 3 x 3 = 9 for 10 samples. The ten iterations end with a
    // report, which is also the first output.
    EXPECT_EQ(stdoutOf([&] {
                  vekDataSet *E = vekDimReductionByTSNE(Z, 2, 3.0, 10);
                  vekDestroyDataSet(&E);
              }).rfind("Iteration 10:", 0),
              0u);
    vekDestroyDataSet(&none);
    vekTsne *t = vekCreateTsne(nullptr);
    EXPECT_EQ(fatalOf([&] { vekComputeTsneProjection(t); }),
              "vekComputeTsneProjection: Can not compute projection. High-dimensional dataset is empty");
    // Lends Z to the record without giving it away: ownsDataSet stays false, so both are destroyed
    // separately at the end.
    t->Z = Z;
    t->no_dims = 0;
    EXPECT_EQ(fatalOf([&] { vekComputeTsneProjection(t); }),
              "vekComputeTsneProjection: Can not compute projection. Low-dimensional space must have at least one "
              "dimension");
    EXPECT_EQ(fatalOf([&] { vekComputeTsneProjection(nullptr); }), "vekComputeTsneProjection: t-SNE record is NULL");
    vekDestroyTsne(&t);
    vekDestroyDataSet(&Z);
}

} // namespace

} // namespace manifold
