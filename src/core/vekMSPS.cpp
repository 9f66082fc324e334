/*
 * Searches for the parameter vector that gives the best value of a caller-supplied fitness
 * function, by trying moves of several sizes around a current point. Each pass perturbs one
 * parameter slot at a time for every scale, in two opposing moves, and also tries the sum of the
 * chosen moves of a scale and the combination of the best step found per parameter. The best point
 * becomes the base of the next pass until the gain is small or the iteration limit is reached.
 * Perturbation functions are pluggable through the record and read its displacement, spread or
 * bounds.
 */
#include "vekMSPS.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/detail/ctext.hpp"
#include "core/detail/matrix.hpp"
#include "core/detail/memory.hpp"
#include "vekCommon.h"
#include "vekDialog.h"

namespace vek::detail {
namespace {

// The matrix has one row per scale s and one column per parameter p.
float displacementAt(const vekMSPS *msps, int s, int p) {
    return msps->displacement->val[msps->displacement->tbrow[s] + p];
}

float spreadAt(const vekMSPS *msps, int s, int p) { return msps->spread->val[msps->spread->tbrow[s] + p]; }

void addInto(float *out, const float *a, const float *b, int n) {
    for (int i = 0; i < n; i++) out[i] = a[i] + b[i];
}

// The search of vekMSPSMax (Maximise), vekMSPSMin and, with MinMax, vekMSPSMinTest: every comparison
// asks whether a fitness is better, that is larger when maximising and smaller otherwise; ties keep
// the earlier choice.
template <bool Maximise, bool MinMax>
float search(vekMSPS *msps, const char *function) {
    const auto better = [](float a, float b) { return Maximise ? a > b : a < b; };
    const int n = msps->n;
    const std::size_t size = countOf(n);
    Buffer<float> best(allocArray<float>(size, function));
    Buffer<float> paramFitness(allocArray<float>(size, function));
    Buffer<float> paramStep(allocArray<float>(size, function));
    Buffer<float> accumulator(allocArray<float>(size, function));
    Buffer<float> step(allocArray<float>(size, function));
    Buffer<float> negated(allocArray<float>(size, function));
    // Never written after allocation: it relies on allocArray returning zeroed memory.
    Buffer<float> none(allocArray<float>(size, function)); // the zero move
    Buffer<float> plus(allocArray<float>(size, function));
    Buffer<float> minus(allocArray<float>(size, function));
    float *params = msps->params;

    std::copy_n(params, n, best.get());
    float f0 = msps->fitness(msps->problem, best.get());
    float fb = f0;
    for (int iteration = 1;;) {
        // params stays fixed as the base point for the whole pass, while best may move; the trials
        // below all start from params, so their steps can be compared and added.
        std::copy_n(best.get(), n, params);
        std::fill_n(paramStep.get(), n, 0.0f);
        std::fill_n(paramFitness.get(), n, f0);
        fb = f0;
        for (int s = 0; s < msps->m; s++) {
            // Restarted for each scale, so it sums the moves chosen at this scale alone.
            std::fill_n(accumulator.get(), n, 0.0f);
            for (int p = 0; p < n; p++) {
                if constexpr (MinMax) {
                    msps->minmax_perturbation(msps, params, s, p, step.get(), negated.get());
                } else {
                    msps->perturbation(msps, s, p, step.get());
                    // Without bounds the second trial is the mirror image of the first. The
                    // min-max variant fills both buffers itself, and they need not be symmetric.
                    for (int i = 0; i < n; i++) negated[i] = -step[i];
                }
                addInto(plus.get(), params, step.get(), n);
                const float fplus = msps->fitness(msps->problem, plus.get());
                addInto(minus.get(), params, negated.get(), n);
                const float fminus = msps->fitness(msps->problem, minus.get());

                const float *chosen = none.get();
                float f = f0;
                // Picks the better of the two trials, or the zero move if neither beats f0. When
                // minimising with f0 = 10, fplus = 8 and fminus = 7, the first test takes step and
                // the inner one replaces it with negated, so f = 7.
                if (better(fplus, f0)) {
                    chosen = step.get();
                    f = fplus;
                    if (better(fminus, fplus)) {
                        chosen = negated.get();
                        f = fminus;
                    }
                } else if (better(fminus, f0)) {
                    chosen = negated.get();
                    f = fminus;
                }
                if (better(f, fb)) {
                    msps->best_iteration = iteration;
                    addInto(best.get(), params, chosen, n);
                    fb = f;
                }
                // Remembers, over all scales, the best move for slot p on its own. Only component
                // p is kept, even if the perturbation moved other parameters as well.
                if (better(f, paramFitness[p])) {
                    paramFitness[p] = f;
                    paramStep[p] = chosen[p];
                }
                for (int i = 0; i < n; i++) accumulator[i] += chosen[i];
            }
            // Tries the chosen moves of this scale together. Moves that help one by one may not
            // help jointly, so the sum has to earn its place through its own fitness value.
            addInto(plus.get(), params, accumulator.get(), n);
            const float g = msps->fitness(msps->problem, plus.get());
            if (better(g, fb)) {
                msps->best_iteration = iteration;
                std::copy_n(plus.get(), n, best.get());
                fb = g;
            }
        }
        // After the last scale, tries one joint move built from each parameter's best step, which
        // may come from different scales.
        addInto(plus.get(), params, paramStep.get(), n);
        const float g = msps->fitness(msps->problem, plus.get());
        if (better(g, fb)) {
            std::copy_n(plus.get(), n, best.get());
            fb = g;
        }

        iteration++;
        const bool limit = iteration >= msps->max_iterations;
        // The gain is measured against the fitness at the start of the pass. With a threshold of 0
        // the search stops at the first pass that improves nothing. The counter has already been
        // raised, so a limit of 3 allows two passes.
        if (std::fabs(fb - f0) <= msps->stop_threshold || limit) {
            if (limit) vekWarning("Reached maximum number of iterations", function);
            break;
        }
        f0 = fb;
    }
    if (msps->verbose) {
        printC(stdout, "Final fitness value %f, parameters: ", fb);
        for (int i = 0; i < n; i++) printC(stdout, "%f ", best[i]);
        std::printf("\n");
    }
    // params still holds the base of the last pass, so the best point must be copied back for the
    // caller to see it.
    std::copy_n(best.get(), n, params);
    return fb;
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

// The caller must fill params, displacement and, for the variants that use them, spread, lower and
// upper before searching. The iteration limit starts out practically unbounded and the threshold
// at 0.
vekMSPS *vekCreateMSPS(int n, int m, vekMSPSFitnessFun fitness, void *problem) {
    constexpr const char *function = "vekCreateMSPS";
    vekMSPS *msps = allocArray<vekMSPS>(1, function);
    msps->fitness = fitness;
    msps->problem = problem;
    msps->n = n;
    msps->m = m;
    msps->params = allocArray<float>(countOf(n), function);
    msps->lower = allocArray<float>(countOf(n), function);
    msps->upper = allocArray<float>(countOf(n), function);
    msps->displacement = createMatrix<vekMatrix>(n, m, function);
    msps->spread = createMatrix<vekMatrix>(n, m, function);
    msps->max_iterations = INT_MAX - 1;
    msps->stop_threshold = 0.0f;
    msps->minmax_perturbation = vekMSPSRandomMinMaxPerturbation;
    msps->perturbation = vekMSPSDeterministicPerturbation;
    msps->best_iteration = 0;
    msps->verbose = false;
    return msps;
}

// Frees the arrays and matrices made by vekCreateMSPS. The problem pointer is not freed and
// remains the caller's.
void vekDestroyMSPS(vekMSPS **msps) {
    if (msps == nullptr || *msps == nullptr) return;
    vekMSPS *m = *msps;
    std::free(m->params);
    std::free(m->lower);
    std::free(m->upper);
    vekDestroyMatrix(&m->displacement);
    vekDestroyMatrix(&m->spread);
    std::free(m);
    *msps = nullptr;
}

float vekMSPSMax(vekMSPS *msps) { return search<true, false>(msps, "vekMSPSMax"); }
float vekMSPSMin(vekMSPS *msps) { return search<false, false>(msps, "vekMSPSMin"); }
// The entry point that calls minmax_perturbation; the other two use perturbation.
float vekMSPSMinTest(vekMSPS *msps) { return search<false, true>(msps, "vekMSPSMin"); }

void vekMSPSDeterministicPerturbation(vekMSPS *msps, int s, int p, float *out) {
    std::fill_n(out, msps->n, 0.0f);
    out[p] = displacementAt(msps, s, p);
}

void vekMSPSLinearRandomPerturbation(vekMSPS *msps, int s, int p, float *out) {
    const float d = displacementAt(msps, s, p), w = spreadAt(msps, s, p);
    std::fill_n(out, msps->n, 0.0f);
    // Spreads the step evenly over d - w to d + w in steps of a thousandth of the range. With d =
    // 2, w = 0.5 and a draw of 250 the result is 1.5 + 0.25 = 1.75.
    out[p] = (d - w) + 2.0f * w * (static_cast<float>(vekRandomInteger(0, 1000)) / 1000.0f);
}

void vekMSPSGaussianRandomPerturbation(vekMSPS *msps, int s, int p, float *out) {
    const float d = displacementAt(msps, s, p), w = spreadAt(msps, s, p);
    std::fill_n(out, msps->n, 0.0f);
    // Here the displacement is the mean and the spread the standard deviation, so the step has no
    // fixed bound.
    out[p] = d + w * vekRandomNormalFloat(0.0f, 1.0f);
}

// Moves all parameters at once, each by a random share of the displacement of slot p with a random
// sign. It is the perturbation for which search adds up whole vectors instead of single
// components.
void vekMSPSRandomDirectionPerturbation(vekMSPS *msps, int s, int p, float *out) {
    const double d = displacementAt(msps, s, p);
    for (int i = 0; i < msps->n; i++) {
        double x = (vekRandomInteger(0, 1000) / 1000.0) * d;
        if (std::rand() % 2 == 0) x = -x;
        out[i] = static_cast<float>(x);
    }
}

void vekMSPSRandomMinMaxPerturbation(vekMSPS *msps, float *params, int, int p, float *lower_out, float *upper_out) {
    // One draw serves both directions. It is at most 1, so a parameter that lies within its bounds
    // cannot be carried past them.
    const float r = static_cast<float>(vekRandomInteger(1, 1000) / 1000.0);
    std::fill_n(lower_out, msps->n, 0.0f);
    std::fill_n(upper_out, msps->n, 0.0f);
    lower_out[p] = (msps->lower[p] - params[p]) * r;
    upper_out[p] = (msps->upper[p] - params[p]) * r;
}

void vekMSPSDeterministicMinMaxPerturbation(vekMSPS *msps, float *params, int s, int p, float *lower_out,
                                            float *upper_out) {
    // A fixed fraction of the way to each bound that grows with the scale and stays below 1. With
    // m = 3 the scales give 0.25, 0.5 and 0.75; for bounds 0 and 10 and a value of 4, scale 0
    // moves by -1 and +1.5.
    const float f = static_cast<float>((s + 1.0) / (msps->m + 1.0));
    std::fill_n(lower_out, msps->n, 0.0f);
    std::fill_n(upper_out, msps->n, 0.0f);
    lower_out[p] = (msps->lower[p] - params[p]) * f;
    upper_out[p] = (msps->upper[p] - params[p]) * f;
}

} // extern "C"
