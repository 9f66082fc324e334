// The overlap score of supervised PCA: how much the classes' value ranges on one principal
// component overlap, counted per class pair instead of per sample pair.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace vek::detail {

// The values of one component over the training samples, grouped by class (class c's values
// sorted in [start[c], start[c + 1])), with each class's range and midpoint.
struct ClassValues {
    int nclasses;
    float *sorted;
    const int *start;
    float *lo, *hi, *mid;

    // Values in [a, b] of class c.
    std::int64_t countIn(int c, float a, float b) const {
        if (!(a <= b)) return 0;
        const float *first = sorted + start[c], *last = sorted + start[c + 1];
        return std::upper_bound(first, last, b) - std::lower_bound(first, last, a);
    }
    std::int64_t size(int c) const { return start[c + 1] - start[c]; }
    void release() {
        std::free(sorted);
        std::free(lo);
        std::free(hi);
        std::free(mid);
        sorted = lo = hi = mid = nullptr;
    }
};

// The overlap score of one component: for every pair of training samples p before q of different
// classes, how many of their two values lie in the overlap of the classes' ranges, [a_q, b_p] when
// the midpoint of q's class is at least that of p's, else [a_p, b_q]. For two classes of
// different midpoints the interval depends only on the classes, so the pairs are counted per
// class; classes of equal midpoints keep the sample-order rule and are swept in order.
inline double overlapScore(const ClassValues &V, const float *values, const int *label, int n) {
    double score = 0.0;
    for (int P = 1; P <= V.nclasses; P++) {
        for (int Q = P + 1; Q <= V.nclasses; Q++) {
            const std::int64_t nP = V.size(P), nQ = V.size(Q);
            if (nP == 0 || nQ == 0) continue;
            if (V.mid[P] != V.mid[Q]) {
                const int up = V.mid[Q] > V.mid[P] ? Q : P, down = up == Q ? P : Q;
                const float a = V.lo[up], b = V.hi[down];
                score += static_cast<double>(V.countIn(P, a, b) * nQ + V.countIn(Q, a, b) * nP);
                continue;
            }
            // Equal midpoints: the interval of a pair is [a of the later sample's class, b of the
            // earlier one's].
            std::int64_t seenP = 0, seenQ = 0;
            for (int i = 0; i < n; i++) {
                const int c = label[i];
                if (c != P && c != Q) continue;
                const int other = c == P ? Q : P;
                const std::int64_t seen = c == P ? seenQ : seenP, total = c == P ? nQ : nP;
                const float v = values[i];
                const bool asLater = v >= V.lo[c] && v <= V.hi[other];
                const bool asEarlier = v >= V.lo[other] && v <= V.hi[c];
                score += static_cast<double>(seen * asLater + (total - seen) * asEarlier);
                (c == P ? seenP : seenQ)++;
            }
        }
    }
    return score;
}

} // namespace vek::detail
