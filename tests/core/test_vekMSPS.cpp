/*
 * Checks a parameter search by watching the candidates it tries, and then the argument-list nodes
 * and lists. A Recorder is handed to the search as its problem; the search calls recordingFitness,
 * which logs the candidate and returns the score chosen by the test. Tests compare the log, its
 * length, the best value and the final params with results worked out by hand. makeSearch sets up
 * such a search, which starts from zero unless a test changes params before running it. The
 * perturbation functions are also called directly, without a search around them.
 */
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "vekArgumentList.h"
#include "vekCommon.h"
#include "vekMSPS.h"
#include "vek_test.hpp"

namespace msps {

using vek::test::stdoutOf;

namespace {

// A problem that records every candidate it is asked about.
struct Recorder {
    // Number of floats copied from each candidate; it must equal the n of the search, and
    // makeSearch sets it.
    int n = 1;
    std::vector<std::vector<float>> calls;
    // Has no default function, so a test must set it before a search runs.
    float (*score)(const float *x) = nullptr;
    const float *params = nullptr; // the search's own vector, which the fitness must never receive
};

float recordingFitness(void *problem, float *theta) {
    Recorder *rec = static_cast<Recorder *>(problem);
    EXPECT_NE(theta, rec->params);
    // The values are copied, not the pointer, so the log stays right even if the search reuses its
    // buffer for the next candidate.
    rec->calls.emplace_back(theta, theta + rec->n);
    return rec->score(theta);
}

struct SearchFree {
    // m is a local copy of the pointer, so its address can be passed to a function that sets it to
    // null.
    void operator()(vekMSPS *m) const noexcept { vekDestroyMSPS(&m); }
};
using Search = std::unique_ptr<vekMSPS, SearchFree>;

// The search keeps the address of rec, so rec must outlive it; the tests declare the Recorder
// first for that reason.
Search makeSearch(Recorder &rec, int n, const std::vector<std::vector<float>> &steps) {
    rec.n = n;
    Search s(vekCreateMSPS(n, static_cast<int>(steps.size()), recordingFitness, &rec));
    for (size_t sc = 0; sc < steps.size(); sc++) {
        // Each inner vector is one scale, and tbrow gives the offset where that row starts in val.
        for (int p = 0; p < n; p++) s->displacement->val[s->displacement->tbrow[sc] + p] = steps[sc][p];
    }
    rec.params = s->params;
    return s;
}

// Fitness calls of a search of `iterations` iterations: one at the start, 2nm + m + 1 per iteration.
size_t expectedCalls(int n, int m, int iterations) { return 1 + size_t(iterations) * (2 * n * m + m + 1); }

} // namespace

TEST(MSPS, CreationDefaults) {
    Recorder rec;
    Search s(vekCreateMSPS(3, 2, recordingFitness, &rec));
    EXPECT_EQ(s->fitness, recordingFitness);
    EXPECT_EQ(s->problem, &rec);
    EXPECT_EQ(s->n, 3);
    EXPECT_EQ(s->m, 2);
    EXPECT_EQ(s->max_iterations, INT_MAX - 1);
    EXPECT_EQ(s->stop_threshold, 0.0f);
    EXPECT_EQ(s->perturbation, vekMSPSDeterministicPerturbation);
    EXPECT_EQ(s->minmax_perturbation, vekMSPSRandomMinMaxPerturbation);
    EXPECT_EQ(s->best_iteration, 0);
    EXPECT_FALSE(s->verbose);
    for (const vekMatrix *M : {s->displacement, s->spread}) {
        EXPECT_EQ(M->nrows, 2);
        EXPECT_EQ(M->ncols, 3);
        for (long i = 0; i < M->n; i++) EXPECT_EQ(M->val[i], 0.0f);
    }
    for (int i = 0; i < 3; i++) EXPECT_EQ(s->params[i] + s->lower[i] + s->upper[i], 0.0f);
    // release hands over ownership, so the nulling of the pointer can be seen and the smart
    // pointer does not free the search a second time.
    vekMSPS *raw = s.release();
    vekDestroyMSPS(&raw);
    EXPECT_EQ(raw, nullptr);
    vekDestroyMSPS(&raw);
}

TEST(MSPS, MaximisesParabolaStepByStep) {
    Recorder rec;
    rec.score = [](const float *x) { return -(x[0] - 3) * (x[0] - 3); };
    Search s = makeSearch(rec, 1, {{1}});
    float best = 0;
    EXPECT_EQ(stdoutOf([&] { best = vekMSPSMax(s.get()); }), "");
    EXPECT_EQ(best, 0.0f);
    EXPECT_EQ(s->params[0], 3.0f);
    EXPECT_EQ(s->best_iteration, 3); // three improving iterations, then one without improvement
    // With n = 1 and m = 1 an iteration costs 2 + 1 + 1 = 4 calls, so four iterations and the
    // start make 17.
    ASSERT_EQ(rec.calls.size(), expectedCalls(1, 1, 4));
    // The first iteration from 0: step up, step down, the scale's sum of moves, the per-parameter
    // best steps.
    EXPECT_EQ(rec.calls[0], std::vector<float>{0});
    EXPECT_EQ(rec.calls[1], std::vector<float>{1});
    EXPECT_EQ(rec.calls[2], std::vector<float>{-1});
    EXPECT_EQ(rec.calls[3], std::vector<float>{1});
    EXPECT_EQ(rec.calls[4], std::vector<float>{1});
    EXPECT_EQ(rec.calls[5], std::vector<float>{2}); // the second iteration starts from 1

    // Minimising the opposite function takes the same road.
    Recorder down;
    down.score = [](const float *x) { return (x[0] - 3) * (x[0] - 3); };
    Search m = makeSearch(down, 1, {{1}});
    EXPECT_EQ(vekMSPSMin(m.get()), 0.0f);
    EXPECT_EQ(m->params[0], 3.0f);
    // Identical logs show that minimising visits the same candidates in the same order, not just
    // the same optimum.
    EXPECT_EQ(down.calls, rec.calls);
}

TEST(MSPS, TwoScalesAndCombinedMoves) {
    Recorder rec;
    rec.score = [](const float *x) { return -(x[0] - 1.25f) * (x[0] - 1.25f); };
    // 1.25 is the coarse step plus the fine one, so both scales are needed to hit it exactly.
    Search s = makeSearch(rec, 1, {{1}, {0.25f}});
    EXPECT_EQ(vekMSPSMax(s.get()), 0.0f);
    EXPECT_EQ(s->params[0], 1.25f);
    // The number of iterations is left open here; the test only requires whole ones, each costing
    // 4 + 2 + 1 = 7 calls.
    EXPECT_EQ((rec.calls.size() - 1) % (2 * 1 * 2 + 2 + 1), 0u);

    // Two parameters: each single step reaches -1, the sum of the scale's moves reaches 0.
    Recorder two;
    two.score = [](const float *x) { return -(x[0] - 1) * (x[0] - 1) - (x[1] - 1) * (x[1] - 1); };
    Search t = makeSearch(two, 2, {{1, 1}});
    EXPECT_EQ(vekMSPSMax(t.get()), 0.0f);
    EXPECT_EQ(std::vector<float>(t->params, t->params + 2), (std::vector<float>{1, 1}));
    EXPECT_EQ(t->best_iteration, 1);
    // The first iteration finds the optimum and the second gains nothing, so the total is 1 + 2 *
    // 6 = 13 calls.
    EXPECT_EQ(two.calls.size(), expectedCalls(2, 1, 2));
}

TEST(MSPS, TiesKeepTheStepUp) {
    // x^2 from 0: the step up and the step down score the same; the step up is kept.
    Recorder rec;
    rec.score = [](const float *x) { return x[0] * x[0]; };
    Search s = makeSearch(rec, 1, {{1}});
    // A limit of 2 allows one iteration, enough to see the choice between 1 and -1 before x^2
    // climbs further.
    s->max_iterations = 2;
    stdoutOf([&] { vekMSPSMax(s.get()); });
    EXPECT_EQ(s->params[0], 1.0f);
}

TEST(MSPS, IterationLimitWarnsAndCountsCalls) {
    Recorder rec;
    rec.score = [](const float *x) { return x[0] + 2 * x[1] - x[2]; }; // unbounded: never stops by itself
    Search s = makeSearch(rec, 3, {{1, 1, 1}, {0.5f, 0.5f, 0.5f}});
    s->max_iterations = 2;
    float best = 0;
    EXPECT_EQ(stdoutOf([&] { best = vekMSPSMax(s.get()); }),
              "\nWarning in vekMSPSMax: \nReached maximum number of iterations\n");
    // The starting point counts towards max_iterations, so a limit of 2 leaves one iteration: 1 +
    // (12 + 2 + 1) = 16 calls.
    EXPECT_EQ(rec.calls.size(), expectedCalls(3, 2, 1));
    // The best of the one iteration: the sum of the first scale's moves (1, 1, -1).
    EXPECT_EQ(best, 4.0f);
    // The third weight is negative, so its best step is downwards: 1 + 2 * 1 + 1 = 4.
    EXPECT_EQ(std::vector<float>(s->params, s->params + 3), (std::vector<float>{1, 1, -1}));

    Recorder lim;
    // The score is shared, but a second Recorder keeps the two call logs apart.
    lim.score = rec.score;
    Search t = makeSearch(lim, 3, {{1, 1, 1}});
    t->max_iterations = 4;
    EXPECT_EQ(stdoutOf([&] { vekMSPSMin(t.get()); }), "\nWarning in vekMSPSMin: \nReached maximum number of iterations\n");
    EXPECT_EQ(lim.calls.size(), expectedCalls(3, 1, 3));
    // A limit of 4 gives three iterations, each moving every parameter by 1 in the direction that
    // lowers the score.
    EXPECT_EQ(std::vector<float>(t->params, t->params + 3), (std::vector<float>{-3, -3, 3}));

    // A threshold ends the search once an iteration gains no more than it.
    Recorder slow;
    slow.score = [](const float *x) { return -std::fabs(x[0] - 10); };
    Search u = makeSearch(slow, 1, {{1}});
    u->stop_threshold = 1.5f;
    // The first iteration raises the score from -10 to -9. That gain of 1 is below the threshold
    // of 1.5, so the search stops, yet it keeps the improvement.
    EXPECT_EQ(vekMSPSMax(u.get()), -9.0f);
    EXPECT_EQ(slow.calls.size(), expectedCalls(1, 1, 1));
}

TEST(MSPS, VerboseLine) {
    Recorder rec;
    rec.score = [](const float *x) { return 5 - (x[0] - 3) * (x[0] - 3) - x[1] * x[1]; };
    Search s = makeSearch(rec, 2, {{1, 1}});
    // Starting at (0, 2) puts the optimum (3, 0) three unit steps away in one parameter and two in
    // the other, so the printed line reflects moves in both directions.
    s->params[1] = 2;
    s->verbose = true;
    EXPECT_EQ(stdoutOf([&] { vekMSPSMax(s.get()); }), "Final fitness value 5.000000, parameters: 3.000000 0.000000 \n");
}

TEST(MSPS, MinTestUsesMinMaxCandidates) {
    Recorder rec;
    rec.score = [](const float *x) { return (x[0] - 6) * (x[0] - 6); };
    // With a displacement of 0 an ordinary step would leave x at 4, so reaching 6 shows that the
    // bounds supplied the move.
    Search s = makeSearch(rec, 1, {{0}});
    s->minmax_perturbation = vekMSPSDeterministicMinMaxPerturbation;
    s->lower[0] = 0;
    s->upper[0] = 8;
    s->params[0] = 4;
    s->max_iterations = 2;
    float best = 0;
    EXPECT_EQ(stdoutOf([&] { best = vekMSPSMinTest(s.get()); }),
              "\nWarning in vekMSPSMin: \nReached maximum number of iterations\n");
    // m = 1: f = 1/2, so the candidates are 4 + (0 - 4)/2 = 2 and 4 + (8 - 4)/2 = 6, in that order.
    ASSERT_GE(rec.calls.size(), 3u);
    EXPECT_EQ(rec.calls[1], std::vector<float>{2});
    EXPECT_EQ(rec.calls[2], std::vector<float>{6});
    // The start scores 4, the lower candidate 2 scores 16 and the upper candidate 6 scores 0, so
    // the upper one wins.
    EXPECT_EQ(best, 0.0f);
    EXPECT_EQ(s->params[0], 6.0f);
}

TEST(MSPS, Perturbations) {
    Recorder rec;
    rec.score = [](const float *) { return 0.0f; };
    Search s = makeSearch(rec, 4, {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}});
    for (long i = 0; i < s->spread->n; i++) s->spread->val[i] = 0.5f;
    float out[4], lo[4], up[4];

    vekMSPSDeterministicPerturbation(s.get(), 1, 2, out);
    // Row 1, parameter 2 holds 7. out starts uninitialised, so the zeros show that the function
    // writes the other entries as well.
    EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{0, 0, 7, 0}));

    float params[4] = {0, 0, 4, 0};
    s->lower[2] = 0;
    s->upper[2] = 8;
    vekMSPSDeterministicMinMaxPerturbation(s.get(), params, 0, 2, lo, up); // f = 1/4
    // The results are offsets, not positions: (0 - 4) / 4 = -1 towards the lower bound and (8 - 4)
    // / 4 = 1 towards the upper.
    EXPECT_EQ(std::vector<float>(lo, lo + 4), (std::vector<float>{0, 0, -1, 0}));
    EXPECT_EQ(std::vector<float>(up, up + 4), (std::vector<float>{0, 0, 1, 0}));

    // A fixed seed makes the random draws repeat, so the statistical limits below give the same
    // result on each run.
    vekRandomSeed(12345);
    std::set<float> linear;
    double gaussianSum = 0;
    bool negative = false, positive = false;
    for (int k = 0; k < 2000; k++) {
        vekMSPSLinearRandomPerturbation(s.get(), 0, 1, out); // d = 2, w = 0.5
        EXPECT_EQ(out[0] + out[2] + out[3], 0.0f);
        EXPECT_GE(out[1], 1.5f);
        EXPECT_LE(out[1], 2.5f);
        // The result must lie on a grid from 1.5 in steps of 0.5 / 500 = 0.001. This converts it
        // to a step count, which has to be near a whole number; the tolerance absorbs float
        // rounding.
        const float steps = (out[1] - 1.5f) / (0.5f / 500);
        EXPECT_NEAR(steps, std::round(steps), 1e-2);
        linear.insert(out[1]);

        vekMSPSGaussianRandomPerturbation(s.get(), 2, 3, out); // d = 12, w = 0.5
        EXPECT_EQ(out[0] + out[1] + out[2], 0.0f);
        gaussianSum += out[3];

        vekMSPSRandomDirectionPerturbation(s.get(), 0, 3, out); // d = 4 on every entry
        // Unlike the functions above, this one fills all four entries, and each magnitude is a
        // multiple of 4 / 1000 whatever the entry's own displacement.
        for (float x : out) {
            EXPECT_LE(std::fabs(x), 4.0f);
            const float thousandths = std::fabs(x) / 4.0f * 1000;
            EXPECT_NEAR(thousandths, std::round(thousandths), 1e-2);
            negative |= x < 0;
            positive |= x > 0;
        }

        vekMSPSRandomMinMaxPerturbation(s.get(), params, 0, 2, lo, up);
        EXPECT_EQ(lo[0] + lo[1] + lo[3] + up[0] + up[1] + up[3], 0.0f);
        // Equal distances to both bounds make the two offsets mirror each other only if both use
        // the same random factor.
        EXPECT_EQ(lo[2], -up[2]); // params[2] lies half-way between the bounds
        EXPECT_GT(up[2], 0.0f);
        EXPECT_LE(up[2], 4.0f);
    }
    // From 1.5 to 2.5 the grid has 1001 points; more than 500 distinct values in 2000 draws rules
    // out a generator that returns just a few.
    EXPECT_GT(linear.size(), 500u);
    EXPECT_NEAR(gaussianSum / 2000, 12, 0.1);
    EXPECT_TRUE(negative && positive);
}

TEST(ArgumentList, NodesOwnCopies) {
    const unsigned char value[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    vekArgumentNode *node = vekCreateArgumentNode(value, sizeof value);
    ASSERT_NE(node->data, nullptr);
    // A different address with equal bytes shows that the node holds its own copy, so the caller's
    // array may change or go away.
    EXPECT_NE(node->data, static_cast<const void *>(value));
    EXPECT_EQ(node->size, 12u);
    EXPECT_EQ(std::memcmp(node->data, value, 12), 0);
    EXPECT_EQ(node->next, nullptr);
    EXPECT_EQ(node->prev, nullptr);
    EXPECT_EQ(node->freeFunction, nullptr);
    vekDestroyNodeArgumentList(&node); // a plain release: LeakSanitizer and ASan watch it

    vekArgumentNode *raw = vekCreateRawArgumentNode(40);
    EXPECT_EQ(raw->size, 40u);
    for (size_t i = 0; i < 40; i++) EXPECT_EQ(static_cast<unsigned char *>(raw->data)[i], 0);
    // It is static so that the lambda can count without capturing; a capturing lambda would not
    // convert to the freeFunction pointer.
    static int released = 0;
    raw->freeFunction = [](void *data) {
        // A custom freeFunction takes over the release of data, so it must free the block itself,
        // and the count checks that it runs exactly once.
        released++;
        std::free(data);
    };
    vekDestroyNodeArgumentList(&raw);
    EXPECT_EQ(released, 1);
    vekArgumentNode *none = nullptr;
    vekDestroyNodeArgumentList(&none);
    vekDestroyNodeArgumentList(nullptr);
}

TEST(ArgumentList, ClearAndDestroyLinkedAndRingLists) {
    vekArgumentList *list = vekCreateArgumentList();
    EXPECT_EQ(list->n, 0);
    EXPECT_EQ(list->head, nullptr);
    EXPECT_EQ(list->tail, nullptr);
    EXPECT_EQ(list->cursor, nullptr);
    EXPECT_EQ(list->current, -1);
    vekClearArgumentList(list);
    EXPECT_EQ(list->n, 0);

    // Builds the links by hand, keeping head, tail and n in step. A new node's next is null, so a
    // plain list already ends correctly.
    const auto link = [](vekArgumentList *l, int count, bool ring) {
        for (int i = 0; i < count; i++) {
            // i is copied into the node, so passing the address of the loop variable is fine.
            vekArgumentNode *node = vekCreateArgumentNode(&i, sizeof i);
            node->prev = l->tail;
            if (l->tail != nullptr) l->tail->next = node;
            if (l->head == nullptr) l->head = node;
            l->tail = node;
            l->n++;
        }
        // In a ring no next is null, so a walk that waits for null would run back into nodes
        // already freed.
        if (ring) {
            l->tail->next = l->head;
            l->head->prev = l->tail;
        }
    };
    link(list, 3, false);
    vekClearArgumentList(list);
    EXPECT_EQ(list->n, 0);
    // Clearing must null head and tail as well as n, because link reads them when the same list is
    // filled again.
    EXPECT_EQ(list->head, nullptr);
    EXPECT_EQ(list->tail, nullptr);
    link(list, 4, true); // a ring ends too
    vekClearArgumentList(list);
    EXPECT_EQ(list->n, 0);
    link(list, 2, true);
    vekDestroyArgumentList(&list); // the caller's pointer is left as it was
    list = nullptr;

    vekArgumentList *empty = vekCreateArgumentList();
    vekDestroyArgumentList(&empty);
    // Three kinds of nothing are accepted: a list without nodes, a pointer holding null, and no
    // pointer at all.
    vekArgumentList *null = nullptr;
    vekDestroyArgumentList(&null);
    vekDestroyArgumentList(nullptr);
    vekClearArgumentList(nullptr);
}

} // namespace msps
