/*
 * Learns a projection that pulls samples towards same-class targets and pushes other classes out
 * of a unit margin, working either on the data or on a Gram matrix. Training picks the targets
 * once, then repeats trial steps: update the projection, search the active triples under it,
 * compute the loss, and keep the step or halve the rate. Internal helpers pass vectors of triples;
 * the exported functions convert them to and from linked lists. Triple order matters in both
 * forms, because the set difference is a merge walk over sets running from the last sample to the
 * first.
 */
#include "vekLargeMargin.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/detail/blas.hpp"
#include "core/detail/checks.hpp"
#include "core/detail/ctext.hpp"
#include "core/detail/fatal.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "dataset/detail/finite.hpp"
#include "vekDialog.h"

namespace vek::detail {
namespace {

// One impostor triple: sample i, its target j and the impostor l of another class.
struct Triple {
    // The brace initialisers depend on this field order, sample, target, impostor, whereas
    // compareTriples ranks the impostor before the target.
    int i, j, l;
};
using Triples = std::vector<Triple>;

// The conversions are filled in the order iteration, loss, delta, triple count, rate. Both
// training loops pass their arguments in that order, so a change here has to be made at both
// calls.
constexpr const char *kReport = "---------------------\nIteration: %d\nLoss: %lf\nDelta: %lf\nActive Impostors: %d\n"
                                "Learning Rate: %e\n";
// Same-class distance tables above this size are not worth the memory: distances are then computed
// when they are needed, which gives the same values.
constexpr std::size_t kTableBudget = std::size_t{256} << 20;
// Triples turned into difference rows per GEMM when a gradient is accumulated.
constexpr std::size_t kChunk = 512;

// Negative counts become 0, so a size product built from a negative n, d or K is 0 instead of
// wrapping to a huge unsigned value.
std::size_t sz(long a) { return static_cast<std::size_t>(std::max(a, 0L)); }

// No root is taken: the margin test and the target ranking both work on squared distances. With d
// at 0 or below the result is 0.
double sqDist(const double *a, const double *b, int d) {
    double s = 0.0;
    for (int k = 0; k < d; k++) {
        const double t = a[k] - b[k];
        s += t * t;
    }
    return s;
}

// Runs body(i) for i in [0, n) over a static split; a failed allocation inside the team is caught
// there and reported once the team has joined.
template <typename Body>
void parallelSamples(int n, long long work, const char *fn, Body body) {
    // The body runs concurrently for different i, so it may write only to slots that belong to its
    // own i; the callers in this file index their outputs that way.
    const int nt = threadsFor(work);
    bool failed = false;
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int i = 0; i < n; i++) {
        // An exception must not leave an OpenMP parallel region, so it is caught within the
        // iteration that raised it. The remaining iterations still run, and their results are
        // dropped when fatal is called after the loop.
        try {
            body(i);
        } catch (...) {
#pragma omp atomic write
            failed = true;
        }
    }
    if (failed) fatal(fn, "Cannot allocate memory space");
}

// A row of K targets kept in increasing distance: a candidate enters only below the current K-th
// distance and goes after the entries it equals.
void offerTarget(int *idx, double *dist, int K, double e, int j) {
    // Written as a negated comparison so that a NaN distance is refused too. A distance equal to
    // the K-th is refused as well, which leaves the earlier candidate in place.
    if (!(e < dist[K - 1])) return;
    int pos = K - 1;
    // Shifts the larger entries one slot up and drops the last. With K = 3 and distances 1, 2, 4,
    // offering 2 moves nothing, since 2 > 2 is false, and overwrites the 4, giving 1, 2, 2 with
    // the new entry behind its equal.
    while (pos > 0 && dist[pos - 1] > e) {
        dist[pos] = dist[pos - 1];
        idx[pos] = idx[pos - 1];
        pos--;
    }
    dist[pos] = e;
    idx[pos] = j;
}

// Targets of every sample: the K candidates of its class with the smallest dist(i, j), scanned in
// index order. dist is called from worker threads.
template <typename Dist>
void selectTargets(const std::vector<int> &members, int K, int *targets, long long work, const char *fn, Dist dist) {
    const int m = static_cast<int>(members.size());
    // The callback receives positions a and b within members, not sample indices, which lets a
    // caller use them directly as row and column of a per-class table. Only the output row and the
    // stored neighbour are sample indices.
    parallelSamples(m, work, fn, [&](int a) {
        const int i = members[a];
        // DBL_MAX marks free slots, so the first K finite candidates below it get in. A class with
        // fewer than K other members leaves its trailing slots as the caller filled them, which is
        // -1.
        std::vector<double> row(sz(K), DBL_MAX);
        int *idx = targets + static_cast<std::size_t>(i) * sz(K);
        for (int b = 0; b < m; b++) {
            if (b != a) offerTarget(idx, row.data(), K, dist(a, b), members[b]);
        }
    });
}

// The samples of every label value, each list in increasing index.
std::vector<std::vector<int>> classMembers(const int *labels, int n) {
    // Sorting and removing duplicates gives the labels dense class numbers, so negative values and
    // gaps are fine. Labels 7, -1, 7 give values -1, 7 and the member lists {1} and {0, 2}.
    std::vector<int> values(labels, labels + n);
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    std::vector<std::vector<int>> members(values.size());
    for (int i = 0; i < n; i++) {
        // The search finds an exact match, because values was built from these same labels.
        const auto c = std::lower_bound(values.begin(), values.end(), labels[i]) - values.begin();
        members[static_cast<std::size_t>(c)].push_back(i);
    }
    return members;
}

int *linearTargets(const double *X, const int *labels, int n, int d, int K, const char *fn) {
    int *targets = allocUninitializedArray<int>(sz(n) * sz(K), fn);
    // -1 means no target in this slot. The distance, search and gradient code test for it before
    // using a slot as a sample index.
    std::fill_n(targets, sz(n) * sz(K), -1);
    if (K <= 0 || n <= 0) return targets;
    for (const std::vector<int> &members : classMembers(labels, n)) {
        const std::size_t m = members.size();
        const long long work = static_cast<long long>(m) * static_cast<long long>(m) * std::max(d, 1);
        // A table of the class's pair distances halves the distance work when it fits; it is
        // optional, so its allocation may fail without ending the run.
        double *table = nullptr;
        // The budget of 2^28 bytes holds 2^25 doubles, so a class of up to 5792 samples gets a
        // table and one of 5793 does not. A class of one sample has no pairs and needs none.
        if (m > 1 && m * m <= kTableBudget / sizeof(double)) {
            table = static_cast<double *>(std::malloc(m * m * sizeof(double)));
        }
        Buffer<double> own(table);
        if (table != nullptr) {
            parallelSamples(static_cast<int>(m), work / 2, fn, [&](int a) {
                const double *xa = X + static_cast<std::size_t>(members[a]) * sz(d);
                // Only pairs with b > a are computed, and each is written to both mirrored cells.
                // The thread that owns the smaller position writes both, so no cell is written by
                // two threads. It also explains why the work estimate is halved.
                for (std::size_t b = static_cast<std::size_t>(a) + 1; b < m; b++) {
                    const double e = sqDist(xa, X + static_cast<std::size_t>(members[b]) * sz(d), d);
                    table[static_cast<std::size_t>(a) * m + b] = e;
                    table[b * m + static_cast<std::size_t>(a)] = e;
                }
            });
            selectTargets(members, K, targets, static_cast<long long>(m) * static_cast<long long>(m), fn,
                          [&](int a, int b) { return table[static_cast<std::size_t>(a) * m + sz(b)]; });
        } else {
            // Reached when the table is too large or malloc returned null. Each distance is then
            // computed twice, once from either side of the pair.
            selectTargets(members, K, targets, work, fn, [&](int a, int b) {
                return sqDist(X + static_cast<std::size_t>(members[a]) * sz(d),
                              X + static_cast<std::size_t>(members[b]) * sz(d), d);
            });
        }
    }
    return targets;
}

// Squared distance in Y between every sample and each of its targets (unused slots left at 0).
std::vector<double> targetDistances(const double *Y, const int *targets, int n, int dim, int K, const char *fn) {
    std::vector<double> td(sz(n) * sz(K), 0.0);
    parallelSamples(n, static_cast<long long>(n) * K * std::max(dim, 1), fn, [&](int i) {
        for (int k = 0; k < K; k++) {
            // Unused slots keep the 0 they were created with, so summing a whole row, as
            // kernelTriples does, adds nothing for them.
            const int j = targets[static_cast<std::size_t>(i) * sz(K) + sz(k)];
            if (j >= 0) {
                td[static_cast<std::size_t>(i) * sz(K) + sz(k)] = sqDist(Y + static_cast<std::size_t>(i) * sz(dim),
                                                                         Y + static_cast<std::size_t>(j) * sz(dim), dim);
            }
        }
    });
    return td;
}

// The active triples of every sample, each in the order a list built by head insertion over the
// scan holds them: last impostor first, then last target slot first. kimp < 0 scans every sample;
// otherwise the scan stops once kimp impostors gave a triple. hinge, when given, receives per
// sample the sum of c * h over its triples.
std::vector<Triples> activeTriples(const double *Y, const int *labels, const int *targets, int n, int dim, int K,
                                   int kimp, double c, double *hinge, const char *fn) {
    std::vector<Triples> per(sz(n));
    if (n <= 0 || K <= 0) return per;
    const std::vector<double> td = targetDistances(Y, targets, n, dim, K, fn);
    // The estimate counts one distance and up to K margin tests for each pair of samples. Each
    // iteration fills only its own list and hinge entry.
    parallelSamples(n, static_cast<long long>(n) * n * (std::max(dim, 1) + K), fn, [&](int i) {
        Triples &out = per[sz(i)];
        const double *yi = Y + static_cast<std::size_t>(i) * sz(dim);
        const int *ti = targets + static_cast<std::size_t>(i) * sz(K);
        const double *di = td.data() + static_cast<std::size_t>(i) * sz(K);
        double h_sum = 0.0;
        int found = 0;
        // The limit counts impostors, not triples, and takes them in index order, not by nearness.
        // With K = 3 and kimp = 1 the scan stops after the first impostor that violates a margin,
        // which may have given up to three triples.
        for (int j = 0; j < n && (kimp < 0 || found < kimp); j++) {
            if (labels[j] == labels[i]) continue;
            const double e = sqDist(yi, Y + static_cast<std::size_t>(j) * sz(dim), dim);
            bool any = false;
            for (int k = 0; k < K; k++) {
                if (ti[k] < 0) continue;
                // A triple is active while the impostor lies less than 1 beyond the target in
                // squared distance. A target at 2.0 and an impostor at 2.5 give h = 0.5 and a
                // triple; an impostor at 3.0 gives h = 0 and none.
                const double h = di[k] + 1.0 - e;
                if (h > 0.0) {
                    out.push_back({i, ti[k], j});
                    h_sum += c * h;
                    any = true;
                }
            }
            if (any) found++;
        }
        // The scan appends in increasing impostor order, so reversing gives the decreasing order
        // that chainSets and diffTriples build on.
        std::reverse(out.begin(), out.end());
        if (hinge != nullptr) hinge[i] = h_sum;
    });
    return per;
}

// The whole set in list order: from the last sample to the first.
Triples chainSets(std::vector<Triples> &&per) {
    std::size_t total = 0;
    // Counting first lets the result be reserved once, so it does not grow by reallocation while
    // the parts are copied.
    for (const Triples &t : per) total += t.size();
    Triples all;
    all.reserve(total);
    for (auto it = per.rbegin(); it != per.rend(); ++it) {
        all.insert(all.end(), it->begin(), it->end());
        // Swapping with an empty vector releases this sample's storage right after the copy, which
        // clear would not do, so memory use falls back as the chain grows.
        Triples().swap(*it);
    }
    return all;
}

Triples findTriples(const double *LX, const int *labels, const int *targets, int n, int d_out, int K, int kimp,
                    const char *fn) {
    // No hinge output is requested, so the weight of 0.0 has no effect on the triples found.
    return chainSets(activeTriples(LX, labels, targets, n, d_out, K, kimp, 0.0, nullptr, fn));
}

int compareTriples(const Triple &a, const Triple &b) {
    // Sample first, then impostor, then target: the nesting of the scan in activeTriples, where
    // targets are the innermost loop.
    if (a.i != b.i) return a.i < b.i ? -1 : 1;
    if (a.l != b.l) return a.l < b.l ? -1 : 1;
    if (a.j != b.j) return a.j < b.j ? -1 : 1;
    return 0;
}

// The merge walk of the two sets; added and removed come out in the order of lists built by head
// insertion during the walk (the last one found first).
void diffTriples(const Triples &oldT, const Triples &newT, Triples &added, Triples &removed) {
    // The outputs are cleared first, so the training loop can reuse the same two vectors for each
    // trial step.
    added.clear();
    removed.clear();
    std::size_t a = 0, b = 0;
    while (a < oldT.size() && b < newT.size()) {
        // Both sets run from high samples to low, so the head that compares larger is the one the
        // other set lacks. With old samples 5, 2 and new samples 5, 4, 2, the 5s match, then 2
        // against 4 compares below zero and 4 goes to added, then the 2s match.
        const int cmp = compareTriples(oldT[a], newT[b]);
        // Only equal pairs are dropped, and anything else lands in exactly one output. Old minus
        // removed plus added therefore equals new, which is what partialGradient needs to carry a
        // gradient from one set to the other.
        if (cmp == 0) {
            a++;
            b++;
        } else if (cmp < 0) {
            added.push_back(newT[b++]);
        } else {
            removed.push_back(oldT[a++]);
        }
    }
    for (; a < oldT.size(); a++) removed.push_back(oldT[a]);
    for (; b < newT.size(); b++) added.push_back(newT[b]);
    std::reverse(added.begin(), added.end());
    std::reverse(removed.begin(), removed.end());
}

// G (d x d) += sign * sum over the triples of (x_i - x_j)(x_i - x_j)^T - (x_i - x_l)(x_i - x_l)^T,
// the impostor part of each block first; with targets_only the impostor part is left out. The
// outer products go through GEMMs over blocks of difference rows.
void accumulateTriples(double *G, const double *X, int d, const Triple *t, std::size_t count, double sign,
                       bool targets_only, const char *fn) {
    if (count == 0 || d <= 0) return;
    const std::size_t ud = sz(d);
    // One buffer sized for the largest block is reused by both parts and all chunks, so memory is
    // bounded by kChunk rows however many triples there are.
    Buffer<double> rows(allocUninitializedArray<double>(std::min(count, kChunk) * ud, fn));
    auto block = [&](std::size_t from, std::size_t m, bool impostor_part) {
        for (std::size_t r = 0; r < m; r++) {
            const Triple &q = t[from + r];
            const double *xi = X + static_cast<std::size_t>(q.i) * ud;
            const double *xo = X + static_cast<std::size_t>(impostor_part ? q.l : q.j) * ud;
            for (std::size_t k = 0; k < ud; k++) rows[r * ud + k] = xi[k] - xo[k];
        }
        // With m difference rows in a matrix D, this adds sign * D^T D to G, which equals the sum
        // of the m outer products. The final factor of 1.0 keeps what G already holds, so callers
        // must pass an initialised matrix.
        dgemm(true, false, d, d, static_cast<int>(m), impostor_part ? -sign : sign, rows.get(), d, rows.get(), d, 1.0,
              G, d);
    };
    for (std::size_t from = 0; from < count; from += kChunk) {
        // The last chunk may be short: 1200 triples go through as 512, 512 and 176.
        const std::size_t m = std::min(kChunk, count - from);
        if (!targets_only) block(from, m, true);
        block(from, m, false);
    }
}

Triples listToTriples(const vekImpostorSet *set) {
    Triples t;
    for (const vekImpostorSet *p = set; p != nullptr; p = p->next) t.push_back({p->sample, p->target, p->impostor});
    return t;
}

// A linked list holding the triples in their order.
vekImpostorSet *triplesToList(const Triples &t) {
    vekImpostorSet *head = nullptr;
    // Insertion happens at the head, so walking the vector backwards leaves the list in the
    // vector's order. An empty vector gives a null list.
    for (auto it = t.rbegin(); it != t.rend(); ++it) vekInsertImpostorSet(&head, it->i, it->j, it->l);
    return head;
}

double *impostorGradient(const double *X, const Triples &t, int d, const char *fn) {
    // accumulateTriples adds to G, so the matrix has to start at zero.
    double *G = allocArray<double>(sz(d) * sz(d), fn);
    accumulateTriples(G, X, d, t.data(), t.size(), 1.0, false, fn);
    return G;
}

double *partialGradient(const double *grad, const double *X, const Triples &added, const Triples &removed, int d,
                        const char *fn) {
    // Works on a copy, so grad still holds the gradient of the old set if the trial step is
    // rejected. The cost follows the number of triples that changed rather than the size of the
    // whole set.
    double *G = vekCopyTransform(grad, d, d);
    accumulateTriples(G, X, d, added.data(), added.size(), 1.0, false, fn);
    accumulateTriples(G, X, d, removed.data(), removed.size(), -1.0, false, fn);
    return G;
}

// ---- Kernel form ----

// Kernel-form impostor search: the sets of every sample, the loss (pull term plus c times the
// hinges) and the number of triples. Every sum is taken per sample and then in sample order, so
// the loss does not depend on the thread count.
std::vector<Triples> kernelTriples(const double *Y, const int *labels, const int *targets, int n, int dim, int K,
                                   double c, double &loss, int &count, const char *fn) {
    std::vector<double> hinge(sz(n), 0.0);
    // A kimp of -1 removes the limit: the loss needs the hinge of each active triple, not just the
    // first few.
    std::vector<Triples> per = activeTriples(Y, labels, targets, n, dim, K, -1, c, hinge.data(), fn);
    const std::vector<double> td = targetDistances(Y, targets, n, dim, K, fn);
    double pull = 0.0;
    for (int i = 0; i < n; i++) {
        double s = 0.0;
        for (int k = 0; k < K; k++) s += td[static_cast<std::size_t>(i) * sz(K) + sz(k)];
        pull += s;
    }
    loss = pull;
    long total = 0;
    for (int i = 0; i < n; i++) {
        loss += hinge[sz(i)];
        total += static_cast<long>(per[sz(i)].size());
    }
    // The total is capped at INT32_MAX before narrowing, so a very large set cannot turn into a
    // negative or zero count; callers treat zero as having no impostors.
    count = static_cast<int>(std::min<long>(total, INT32_MAX));
    return per;
}

double *kernelGradient(const double *omega, const double *gram, const std::vector<Triples> &sets, const int *targets,
                       int n, int dim_out, double c, int K) {
    constexpr const char *fn = "vekTargetGradKLMCA";
    const std::size_t un = sz(n);
    // At least one element is requested, because calloc may return null for a size of zero and
    // that would look like a failed allocation below.
    auto *E = static_cast<double *>(std::calloc(std::max<std::size_t>(un * un, 1), sizeof(double)));
    auto *R = static_cast<double *>(std::calloc(std::max<std::size_t>(sz(dim_out) * un, 1), sizeof(double)));
    Buffer<double> ownE(E), ownR(R);
    if (E == nullptr || R == nullptr) fatal(fn, "Cannot allocate memory space");
    // Adds w times the difference of two Gram rows to row i of E and subtracts it from row o. Only
    // these two rows change, so the cost is linear in n for each call.
    auto move = [&](int i, int o, double w) {
        // row i of E += w (g_i - g_o); row o -= the same.
        const double *gi = gram + static_cast<std::size_t>(i) * un;
        const double *go = gram + static_cast<std::size_t>(o) * un;
        double *ei = E + static_cast<std::size_t>(i) * un;
        double *eo = E + static_cast<std::size_t>(o) * un;
        for (std::size_t q = 0; q < un; q++) {
            const double v = w * (gi[q] - go[q]);
            ei[q] += v;
            eo[q] -= v;
        }
    };
    for (int i = 0; i < n; i++) {
        const Triples &si = sets[sz(i)];
        // The impostor enters with a negative weight, opposite in sign to the target weight below.
        for (const Triple &t : si) move(i, t.l, -c);
        const double w = static_cast<double>(si.size()) * c + 1.0;
        for (int k = 0; k < K; k++) {
            const int j = targets[static_cast<std::size_t>(i) * sz(K) + sz(k)];
            if (j >= 0) move(i, j, w);
        }
    }
    if (dim_out > 0 && n > 0) {
        // Computes R = 2 * omega * E^T. E is filled by rows so that the writes in move are
        // contiguous, and the transpose flag turns those rows into the columns the product needs.
        // The factor 2 is applied here, so vekUpdateOmega must not apply it again.
        dgemm(false, true, dim_out, n, n, 2.0, omega, n, E, n, 0.0, R, n);
    }
    return ownR.release();
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

/* ---- Impostor sets ---- */

void vekInsertImpostorSet(vekImpostorSet **set, int sample, int target, int impostor) {
    requireArg(set, "Impostor set address", "vekInsertImpostorSet");
    auto *node = static_cast<vekImpostorSet *>(allocZeroed(1, sizeof(vekImpostorSet), "vekInsertImpostorSet"));
    node->sample = sample;
    node->target = target;
    node->impostor = impostor;
    // The new node becomes the head and takes over the old list as its tail, so *set must be null
    // or a valid list before the call.
    node->next = *set;
    *set = node;
}

vekImpostorSet *vekCopyImpostorSet(const vekImpostorSet *set) {
    vekImpostorSet *copy = nullptr;
    for (const vekImpostorSet *p = set; p != nullptr; p = p->next) {
        // Head insertion reverses the order: a source holding a, b, c gives a copy holding c, b,
        // a. The nodes are new, and the caller owns them.
        vekInsertImpostorSet(&copy, p->sample, p->target, p->impostor);
    }
    return copy;
}

int vekImpostorSetSize(const vekImpostorSet *set) {
    int n = 0;
    for (const vekImpostorSet *p = set; p != nullptr; p = p->next) n++;
    return n;
}

void vekDestroyImpostorSet(vekImpostorSet **set) {
    if (set == nullptr) return;
    vekImpostorSet *p = *set;
    while (p != nullptr) {
        // The link is read before the node is freed, since p->next may not be touched afterwards.
        vekImpostorSet *next = p->next;
        std::free(p);
        p = next;
    }
    *set = nullptr;
}

void vekDestroyImpList(vekImpostorSet ***list, int n) {
    if (list == nullptr || *list == nullptr) return;
    // n has to match the number of heads in the array, as produced by vekFindImpKLMCA for n
    // samples. Null heads are fine, as a sample without triples has one.
    for (int i = 0; i < n; i++) vekDestroyImpostorSet(&(*list)[i]);
    std::free(*list);
    *list = nullptr;
}

int vekImpSetListSize(vekImpostorSet *const *list, int n) {
    if (list == nullptr) return 0;
    int total = 0;
    for (int i = 0; i < n; i++) total += vekImpostorSetSize(list[i]);
    return total;
}

int vekCompareImpostors(const vekImpostorSet *a, const vekImpostorSet *b) {
    requireArg(a, "Impostor", "vekCompareImpostors");
    requireArg(b, "Impostor", "vekCompareImpostors");
    // Returns -1, 0 or 1. The link field takes no part, so nodes from different lists compare
    // equal when their three indices match.
    return compareTriples({a->sample, a->target, a->impostor}, {b->sample, b->target, b->impostor});
}

void vekImpostorsDiff(const vekImpostorSet *old_set, const vekImpostorSet *new_set, vekImpostorSet **added,
                      vekImpostorSet **removed) {
    constexpr const char *fn = "vekImpostorsDiff";
    requireArg(added, "Added set address", fn);
    requireArg(removed, "Removed set address", fn);
    Triples a, r;
    // Both lists must be in the order the impostor search produces, highest sample first, for the
    // merge walk to pair up equal triples. The two inputs are only read.
    diffTriples(listToTriples(old_set), listToTriples(new_set), a, r);
    // The lists grow at their heads: what is already there stays behind the new triples.
    for (auto it = a.rbegin(); it != a.rend(); ++it) vekInsertImpostorSet(added, it->i, it->j, it->l);
    // Walking backwards cancels the reversal of head insertion, so the new triples stand at the
    // front in the order diffTriples gave them.
    for (auto it = r.rbegin(); it != r.rend(); ++it) vekInsertImpostorSet(removed, it->i, it->j, it->l);
}

/* ---- Linear form ---- */

int *vekSelectTargetNeighbors(const double *X, const int *labels, int n, int d, int K) {
    constexpr const char *fn = "vekSelectTargetNeighbors";
    if (n > 0) {
        requireArg(X, "Data", fn);
        requireArg(labels, "Labels", fn);
    }
    return linearTargets(X, labels, n, d, K, fn);
}

vekImpostorSet *vekFindImpostors(const double *LX, const int *labels, const int *targets, int n, int d_out, int K) {
    return vekFindKImpostors(LX, labels, targets, n, d_out, K, -1);
}

vekImpostorSet *vekFindKImpostors(const double *LX, const int *labels, const int *targets, int n, int d_out, int K,
                                  int kimp) {
    constexpr const char *fn = "vekFindImpostors";
    // These cases return an empty set before the pointers are checked, so null arrays are accepted
    // with them.
    if (kimp == 0 || n <= 0 || K <= 0) return nullptr;
    requireArg(LX, "Transformed data", fn);
    requireArg(labels, "Labels", fn);
    requireArg(targets, "Targets", fn);
    // A negative kimp means no limit. The returned list belongs to the caller, who releases it
    // with vekDestroyImpostorSet.
    return triplesToList(findTriples(LX, labels, targets, n, d_out, K, kimp < 0 ? -1 : kimp, fn));
}

vekImpostorSet *vekFindPartialImpostors(const vekImpostorSet *set, const double *LX, int d_out,
                                        vekImpostorSet **inactive) {
    constexpr const char *fn = "vekFindPartialImpostors";
    requireArg(inactive, "Inactive set address", fn);
    if (set != nullptr) requireArg(LX, "Transformed data", fn);
    Triples still, gone;
    // Only the given triples are tested again, so a triple that became active since the set was
    // built does not show up. A complete set needs a full search.
    for (const vekImpostorSet *p = set; p != nullptr; p = p->next) {
        const double *yi = LX + static_cast<std::size_t>(p->sample) * sz(d_out);
        const double h = sqDist(yi, LX + static_cast<std::size_t>(p->target) * sz(d_out), d_out) + 1.0 -
                         sqDist(yi, LX + static_cast<std::size_t>(p->impostor) * sz(d_out), d_out);
        (h > 0.0 ? still : gone).push_back({p->sample, p->target, p->impostor});
    }
    // The inactive triples go onto the front of the caller's list in reversed order, whereas the
    // returned list keeps the order of the input set.
    for (const Triple &t : gone) vekInsertImpostorSet(inactive, t.i, t.j, t.l);
    return triplesToList(still);
}

double *vekTargetGradient(const double *X, const int *targets, int n, int d, int K) {
    constexpr const char *fn = "vekTargetGradient";
    double *G = allocArray<double>(sz(d) * sz(d), fn);
    if (n <= 0 || K <= 0) return G;
    requireArg(X, "Data", fn);
    requireArg(targets, "Targets", fn);
    Triples pairs;
    pairs.reserve(sz(n) * sz(K));
    for (int i = 0; i < n; i++) {
        for (int k = 0; k < K; k++) {
            const int j = targets[static_cast<std::size_t>(i) * sz(K) + sz(k)];
            // The impostor field is a filler set to the sample itself. It is not read, because
            // targets_only leaves the impostor part out below.
            if (j >= 0) pairs.push_back({i, j, i});
        }
    }
    accumulateTriples(G, X, d, pairs.data(), pairs.size(), 1.0, true, fn);
    return G;
}

double *vekImpostorGradient(const double *X, const vekImpostorSet *set, int d) {
    if (set != nullptr) requireArg(X, "Data", "vekImpostorGradient");
    return impostorGradient(X, listToTriples(set), d, "vekImpostorGradient");
}

double *vekPartialImpGradient(const double *grad, const double *X, const vekImpostorSet *added,
                              const vekImpostorSet *removed, int d) {
    constexpr const char *fn = "vekPartialImpGradient";
    requireArg(grad, "Gradient", fn);
    if (added != nullptr || removed != nullptr) requireArg(X, "Data", fn);
    return partialGradient(grad, X, listToTriples(added), listToTriples(removed), d, fn);
}

double vekGradientLoss(const double *G, const double *L, int d_out, int d) {
    constexpr const char *fn = "vekGradientLoss";
    if (d <= 0) return 0.0;
    requireArg(G, "Gradient", fn);
    requireArg(L, "Transform", fn);
    const std::size_t ud = sz(d);
    Buffer<double> M(allocArray<double>(ud * ud, fn));
    if (d_out > 0) {
        // M = L^T L, so the elementwise sum with G below is the trace of L G L^T. For a G built
        // from triples, this is the sum of projected target distances minus impostor distances.
        // One triple at 2.0 and 2.5 gives -0.5, and the caller adds 1 per triple to reach the
        // hinge of 0.5.
        dgemm(true, false, d, d, d_out, 1.0, L, d, L, d, 0.0, M.get(), d);
    }
    double s = 0.0;
    for (std::size_t k = 0; k < ud * ud; k++) s += M[k] * G[k];
    return s;
}

double *vekUpdateTransform(const double *imp_grad, const double *target_grad, const double *L, int d, int d_out,
                           double learn_rate) {
    constexpr const char *fn = "vekUpdateTransform";
    requireArg(imp_grad, "Impostor gradient", fn);
    requireArg(target_grad, "Target gradient", fn);
    requireArg(L, "Transform", fn);
    const std::size_t ud = sz(d), uo = sz(d_out);
    Buffer<double> S(allocUninitializedArray<double>(ud * ud, fn));
    for (std::size_t k = 0; k < ud * ud; k++) S[k] = imp_grad[k] + target_grad[k];
    Buffer<double> U(allocArray<double>(uo * ud, fn));
    if (d > 0 && d_out > 0) {
        // U = 2 * learn_rate * L * S, where S is the sum of both gradients. The factor 2 comes in
        // here because the gradient matrices hold plain sums of outer products.
        dgemm(false, false, d_out, d, d, 2.0 * learn_rate, L, d, S.get(), d, 0.0, U.get(), d);
    }
    // The result is a new matrix and L stays unchanged, so a caller can discard the step and try
    // again with a smaller rate.
    double *out = allocUninitializedArray<double>(uo * ud, fn);
    for (std::size_t k = 0; k < uo * ud; k++) out[k] = L[k] - U[k];
    return out;
}

double *vekLMCompAnalysis(const double *data, const int *label, const double *L_in, int n, int d, int d_out,
                          int k_targets, double learn_rate, int iterations, bool verbose) {
    constexpr const char *fn = "vekLMCompAnalysis";
    requireArg(data, "Data", fn);
    requireArg(label, "Labels", fn);
    requireFiniteRows(data, n, d, fn);
    double *L = L_in != nullptr ? vekCopyTransform(L_in, d_out, d) : vekPCATransform(data, n, d, d_out);
    const int K = std::max(k_targets, 0);

    Buffer<int> targets(linearTargets(data, label, n, d, K, fn));
    // Targets are chosen once in the input space and stay fixed, so their gradient matrix is
    // computed a single time and reused in each step.
    Buffer<double> Gt(vekTargetGradient(data, targets.get(), n, d, K));
    if (verbose) std::printf("Targets neighbors found and static gradient computed\n");

    auto activeUnder = [&](const double *T) {
        Buffer<double> LX(vekSpaceTransform(data, T, n, d, d_out));
        return findTriples(LX.get(), label, targets.get(), n, d_out, K, -1, fn);
    };
    Triples imp = activeUnder(L);
    if (imp.empty()) {
        // Without an active triple there is nothing to push apart, so the starting transform is
        // returned as it is, and the caller owns it.
        vekWarning("No impostor found", fn);
        return L;
    }
    Buffer<double> own(L);
    Buffer<double> Gimp(impostorGradient(data, imp, d, fn));
    // Each active triple contributes its distance difference plus the margin of 1. The differences
    // come from the gradient matrices, and the margins add up to the number of triples.
    double loss = vekGradientLoss(Gt.get(), L, d_out, d) + vekGradientLoss(Gimp.get(), L, d_out, d) +
                  static_cast<double>(imp.size());
    int iteration = 0;
    double rate = learn_rate, delta = 0.0;
    std::size_t lastCount = imp.size();
    Triples added, removed;
    // The body runs before the test, so even an iterations value of 0 or less makes one pass.
    // Retries with a halved rate all belong to the same iteration.
    do {
        iteration++;
        for (;;) {
            Buffer<double> Lnew(vekUpdateTransform(Gimp.get(), Gt.get(), own.get(), d, d_out, rate));
            Triples impnew = activeUnder(Lnew.get());
            diffTriples(imp, impnew, added, removed);
            // Gimp must be the gradient of exactly the set in imp, since only the difference from
            // imp to impnew is applied to it.
            Buffer<double> Gnew(partialGradient(Gimp.get(), data, added, removed, d, fn));
            const double lossnew = vekGradientLoss(Gnew.get(), Lnew.get(), d_out, d) +
                                   vekGradientLoss(Gt.get(), Lnew.get(), d_out, d) + static_cast<double>(impnew.size());
            delta = lossnew - loss;
            lastCount = impnew.size();
            // A rise in loss discards the trial and halves the rate; the state is untouched, so
            // the retry starts from the same transform. Once the rate is down to 1e-22 the loop
            // gives up and the last accepted transform is returned.
            if (delta > 0.0) {
                rate *= 0.5;
                if (rate > 1e-22) continue;
                break;
            }
            // An accepted step raises the rate by one percent for the next iteration. Starting at
            // 1e-3, two rejections and then a success leave 2.5e-4 * 1.01 = 2.525e-4.
            rate *= 1.01;
            // Transform, triple set, gradient and loss change together. Updating only some of them
            // would make the next difference or delta refer to a state that no longer exists.
            own = std::move(Lnew);
            imp = std::move(impnew);
            Gimp = std::move(Gnew);
            loss = lossnew;
            break;
        }
        if (verbose)
            vek::detail::printC(stdout, kReport, iteration, loss, delta, static_cast<int>(lastCount), rate);
    } while (iteration < iterations && lastCount > 0 && std::fabs(delta) > 1e-7 && rate > 1e-22);
    return own.release();
}

/* ---- Kernel form ---- */

void vekCheckNumberOfTargets(const int *labels, int n, int *K) {
    constexpr const char *fn = "vekCheckNumberOfTargets";
    requireArg(K, "Number of targets", fn);
    if (n <= 0) return;
    requireArg(labels, "Labels", fn);
    int m = labels[0];
    for (int i = 0; i < n; i++) {
        if (labels[i] < 0) vekError("Labels must be 0 or more, found %d", fn, labels[i]);
        m = std::max(m, labels[i]);
    }
    // n samples cannot cover more than n label values: a gap is certain, and no table is needed.
    int cmin = 0;
    if (m < n) {
        std::vector<int> counts(sz(m) + 1, 0);
        for (int i = 0; i < n; i++) counts[sz(labels[i])]++;
        // A label value between 0 and the maximum that no sample uses counts as 0 and so forces
        // the minimum to 0.
        cmin = *std::min_element(counts.begin(), counts.end());
    }
    // A sample has at most cmin - 1 others in the smallest class. Class sizes 3 and 2 with K = 3
    // give K = 1. A gap in the labels gives K = -1, which vekKernelLMCA treats as no targets.
    if (*K >= cmin) {
        *K = cmin - 1;
        vekWarning("Number of target neighbors reduced to %d, number of samples with same class not sufficient.", fn,
                   *K);
    }
}

int *vekSelectTargetKLMCA(const double *gram, const int *labels, int n, int K) {
    constexpr const char *fn = "vekSelectTargetKLMCA";
    const int k = std::max(K, 0);
    int *targets = allocUninitializedArray<int>(sz(n) * sz(k), fn);
    // Slots that a small class cannot fill stay at -1, and the caller owns the array, even when it
    // is empty.
    std::fill_n(targets, sz(n) * sz(k), -1);
    if (n <= 0 || k <= 0) return targets;
    requireArg(gram, "Gram matrix", fn);
    requireArg(labels, "Labels", fn);
    for (const std::vector<int> &members : classMembers(labels, n)) {
        const long long m = static_cast<long long>(members.size());
        selectTargets(members, k, targets, m * m, fn, [&](int a, int b) {
            return gram[static_cast<std::size_t>(members[a]) * sz(n) + sz(members[b])];
        });
    }
    return targets;
}

vekImpostorSet **vekFindImpKLMCA(const double *Y, const int *labels, const int *targets, int n, int dim_out, int K,
                                 double c, double *loss, int *count) {
    constexpr const char *fn = "vekFindImpKLMCA";
    requireArg(loss, "Loss", fn);
    requireArg(count, "Count", fn);
    if (n > 0) {
        requireArg(Y, "Embedded data", fn);
        requireArg(labels, "Labels", fn);
        if (K > 0) requireArg(targets, "Targets", fn);
    }
    std::vector<Triples> per = kernelTriples(Y, labels, targets, n, dim_out, std::max(K, 0), c, *loss, *count, fn);
    // At least one pointer is allocated so that n = 0 still yields an array. The caller releases
    // it with vekDestroyImpList, passing the same n.
    auto **sets = static_cast<vekImpostorSet **>(allocZeroed(std::max(sz(n), std::size_t{1}), sizeof(void *), fn));
    // A sample without active triples gets a null head, which the other list functions read as an
    // empty set.
    for (int i = 0; i < n; i++) sets[i] = triplesToList(per[sz(i)]);
    return sets;
}

double *vekGradientKLMCA(const double *omega, const double *gram, vekImpostorSet *const *sets, const int *targets,
                         int n, int dim_out, double c, int K) {
    constexpr const char *fn = "vekGradientKLMCA";
    if (n > 0) {
        requireArg(gram, "Gram matrix", fn);
        requireArg(sets, "Impostor sets", fn);
        if (K > 0) requireArg(targets, "Targets", fn);
        if (dim_out > 0) requireArg(omega, "Omega", fn);
    }
    std::vector<Triples> per(sz(n));
    // Each list is copied into a vector, so the caller's sets are only read and remain the
    // caller's to free.
    for (int i = 0; i < n; i++) per[sz(i)] = listToTriples(sets[i]);
    return kernelGradient(omega, gram, per, targets, n, dim_out, c, std::max(K, 0));
}

double *vekUpdateOmega(const double *omega, const double *gradient, int n, int dim_out, double learn_rate) {
    constexpr const char *fn = "vekUpdateOmega";
    const std::size_t total = sz(n) * sz(dim_out);
    double *out = allocUninitializedArray<double>(total, fn);
    if (total > 0) {
        requireArg(omega, "Omega", fn);
        requireArg(gradient, "Gradient", fn);
    }
    // A plain step, unlike in vekUpdateTransform: the gradient from kernelGradient already carries
    // the factor 2.
    for (std::size_t k = 0; k < total; k++) out[k] = omega[k] - learn_rate * gradient[k];
    return out;
}

double *vekKernelLMCA(const double *gram, const int *label, int n, int dim_out, int k_targets, double c,
                      double learn_rate, int iterations, bool verbose) {
    constexpr const char *fn = "vekKernelLMCA";
    requireArg(gram, "Gram matrix", fn);
    requireArg(label, "Labels", fn);
    requireFiniteRows(gram, n, n, fn);
    int K = k_targets;
    // May lower K to 0 or below when the smallest class has one sample or a label value is unused.
    // In that case the starting projection below is the result.
    vekCheckNumberOfTargets(label, n, &K);
    Buffer<double> omega(vekPCATransform(gram, n, n, dim_out));
    if (K <= 0) return omega.release();

    Buffer<int> targets(vekSelectTargetKLMCA(gram, label, n, K));
    if (verbose) std::printf("Targets neighbors found and static gradient computed\n");

    double loss = 0.0;
    int count = 0;
    // Projects the Gram matrix through Om, then refills both loss and count. The loss includes the
    // pull term of the targets, so it needs no separate gradient matrix as the linear form does.
    auto search = [&](const double *Om, double &l, int &cnt) {
        Buffer<double> Y(vekSpaceTransform(gram, Om, n, n, dim_out));
        return kernelTriples(Y.get(), label, targets.get(), n, dim_out, K, c, l, cnt, fn);
    };
    std::vector<Triples> sets = search(omega.get(), loss, count);
    if (count == 0) {
        vekWarning("No impostor found", "vekLMCompAnalysis");
        return omega.release();
    }
    Buffer<double> grad(kernelGradient(omega.get(), gram, sets, targets.get(), n, dim_out, c, K));
    int iteration = 0;
    double rate = learn_rate, delta = 0.0;
    do {
        bool done = false;
        for (;;) {
            Buffer<double> next(vekUpdateOmega(omega.get(), grad.get(), n, dim_out, rate));
            double lossnew = 0.0;
            // This overwrites sets and count even if the trial is then rejected. That is harmless
            // because grad was already computed from the accepted sets and is rebuilt only after
            // an acceptance.
            sets = search(next.get(), lossnew, count);
            if (count == 0) {
                if (verbose) std::printf("No impostor found, done!\n");
                // The trial projection is dropped here, so the omega returned is the one accepted
                // before it. The flag is needed because break leaves only the inner loop.
                done = true;
                break;
            }
            delta = lossnew - loss;
            if (delta > 0.0) {
                rate *= 0.5;
                if (rate > 1e-22) continue;
                break;
            }
            rate *= 1.01;
            loss = lossnew;
            omega = std::move(next);
            // The gradient is rebuilt in full from the sets just found, so omega must already hold
            // the accepted projection. The linear form updates its gradient by differences
            // instead.
            grad.reset(kernelGradient(omega.get(), gram, sets, targets.get(), n, dim_out, c, K));
            break;
        }
        if (done) break;
        if (verbose) vek::detail::printC(stdout, kReport, iteration + 1, loss, delta, count, rate);
        iteration++;
    } while (iteration < iterations && std::fabs(delta) > 1e-7 && rate > 1e-22);
    return omega.release();
}

vekDoubleMatrix *vekKLMCA(const vekDoubleMatrix *gram, const vekIntArray *label, int dim_out, int k_targets, double c,
                          double learn_rate, int iterations, bool verbose) {
    constexpr const char *fn = "vekKLMCA";
    requireMatrix(gram, fn, "Gram matrix");
    requireRecord(label, fn, "Label array");
    // The rows are read n values apart as kernel rows of the n samples: only a square matrix is one.
    if (gram->nrows != gram->ncols) fatal(fn, "Gram matrix must be square\n");
    if (gram->nrows != label->n) fatal(fn, "Gram matrix and labels must have the same length\n");
    const int n = gram->nrows;
    // vekKernelLMCA repeats this check; doing it here first passes the name of this function for
    // the report.
    requireFiniteRows(gram->val, n, n, fn);
    double *omega = vekKernelLMCA(gram->val, label->val, n, dim_out, k_targets, c, learn_rate, iterations, verbose);
    vekDoubleMatrix *M = vekCreateDoubleMatrixNoAlloc(n, dim_out);
    M->val = omega;
    // Hands omega over to the matrix without a copy; the flag marks the values as owned by it, so
    // omega must not be freed separately.
    M->allocated = true;
    return M;
}

} // extern "C"
