// GrabCut: Gaussian mixtures of the object and background colours, refitted after each graph cut
// of the uncertain voxels.
#include "vekGrabCut.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/detail/ctext.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/owned.hpp"
#include "dataset/detail/checks.hpp"
#include "dataset/detail/dataset.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/finite.hpp"
#include "image/detail/neighborhood.hpp"
#include "segmentation/detail/maxflow.hpp"
#include "vekDialog.h"
#include "vekKmeans.h"
#include "vekMaxflow.h"

using namespace vek::detail;

namespace {

// Used twice: vekGMMBuildModel widens a covariance whose determinant falls below it, and
// checkComponent refuses to evaluate one that is still below it.
constexpr double kMinDet = 1e-7;

// Clearing bit 1 folds the uncertain values onto the certain ones: 1 and 3 give 1, 0 and 2 give 0.
// Other values, such as 5 or -1, count as background.
inline bool countsAsObject(int v) { return (v & ~2) == 1; }

void requireGMM(const vekGMM *g, const char *fn) { requireArg(g, "GMM", fn); }

void requireComponent(const vekGMM *g, int c, const char *fn) {
    if (c < 0 || c >= g->k) vekError("Invalid component %d of a mixture of %d", fn, c, g->k);
}

// Compares voxel counts only, so equal counts with different dimensions pass; vekGrabCut checks
// the dimensions itself.
void requireSameDomain(long a, long b, const char *fn) {
    if (a != b) vekError("Multi-band image and probability images have different size", fn);
}

// Expansion along the first row of a 3 x 3 matrix stored row by row, the layout of each 9-element
// block in cov and inv_cov.
double det3(const double *c) {
    return c[0] * (c[4] * c[8] - c[5] * c[7]) - c[1] * (c[3] * c[8] - c[5] * c[6]) +
           c[2] * (c[3] * c[7] - c[4] * c[6]);
}

// The singular-matrix check of component c, shared by the density and the distribution function.
void checkComponent(const vekGMM *g, int c) {
    // Written as a negated >= so that a NaN determinant is refused too; a plain < would let it
    // through.
    if (!(g->cov_det[c] >= kMinDet)) {
        printC(stdout, "%lf\n", g->cov_det[c]);
        std::fflush(stdout);
        vekError("Computation with singular matrix", "vekGMMProb");
    }
}

// The same check for every weighted component, made once before a loop over voxels so that no
// error is raised inside a parallel region.
void checkComponents(const vekGMM *g) {
    for (int c = 0; c < g->k; c++)
        if (g->coefs[c] > 0) checkComponent(g, c);
}

// Squared Mahalanobis distance of x from component c (checked).
inline double mahalanobis(const vekGMM *g, const double *x, int c) {
    // Component c owns 3 consecutive values of mean and 9 of inv_cov, hence the two strides.
    const double *mu = g->mean + 3 * c, *ic = g->inv_cov + 9 * c;
    const double d[3] = {x[0] - mu[0], x[1] - mu[1], x[2] - mu[2]};
    double m = 0;
    for (int a = 0; a < 3; a++)
        for (int b = 0; b < 3; b++) m += d[a] * ic[3 * a + b] * d[b];
    return m;
}

// The density of a checked component; 0 without weight.
double density(const vekGMM *g, const double *x, int c) {
    // The factor (2 pi)^(-3/2) of a normal density is left out, so values are only proportional to
    // one and can exceed 1: a determinant of 1e-6 gives 1000 at the mean.
    if (!(g->coefs[c] > 0)) return 0.0;
    return (1.0 / std::sqrt(g->cov_det[c])) * std::exp(-0.5 * mahalanobis(g, x, c));
}

// The weighted component of largest density, compared by its logarithm -(ln det + m) / 2: no
// exponential per component, and a colour far from every component still goes to the nearest one
// instead of whichever comes first among densities that all underflow to 0. The log-determinants
// come from logDets; a mixture without weighted components gives component 0.
int bestComponent(const vekGMM *g, const double *logdet, const double *x) {
    double best = 0;
    int comp = -1;
    for (int c = 0; c < g->k; c++) {
        if (!(g->coefs[c] > 0)) continue;
        // Both terms count. With ln det 0 and m = 4 the score is -2; with ln det 2 and m = 1 it is
        // -1.5, so the wider but closer component wins.
        const double s = -0.5 * (logdet[c] + mahalanobis(g, x, c));
        // The test on comp accepts the first weighted component whatever its score, since scores
        // can be negative while best starts at 0. The strict > keeps the lower index on a tie.
        if (comp < 0 || s > best) {
            best = s;
            comp = c;
        }
    }
    return comp < 0 ? 0 : comp;
}

std::vector<double> logDets(const vekGMM *g) {
    std::vector<double> v(static_cast<std::size_t>(g->k));
    // The 0 is a placeholder that bestComponent never reads, as it skips components without
    // weight. Their determinant may not have been computed, so its logarithm is not taken.
    for (int c = 0; c < g->k; c++) v[static_cast<std::size_t>(c)] = g->coefs[c] > 0 ? std::log(g->cov_det[c]) : 0.0;
    return v;
}

// A work estimate for threadsFor alone; it has no effect on the values computed. The cast comes
// first so that the product is formed in a wide type.
long long densityWork(const vekMImage *mimg, const vekGMM *g) { return static_cast<long long>(mimg->n) * g->k * 40; }

void bandsOf(const vekMImage *mimg, int p, double *x) {
    for (int b = 0; b < 3; b++) x[b] = mimg->val[p][b];
}

void requireThreeBands(const vekMImage *mimg, const char *fn) {
    // A lower bound only: images with more bands pass, and bandsOf reads the first three.
    if (mimg->m < 3) vekError("vekGMM only supports 3 dimensional datasets", fn);
}

// Resets the accumulators but leaves coefs, mean and the covariances alone, so the previous model
// stays in place until vekGMMBuildModel replaces it.
void clearSums(vekGMM *g) {
    std::memset(g->sums, 0, sizeof(double) * 3 * g->k);
    std::memset(g->prods, 0, sizeof(double) * 9 * g->k);
    std::memset(g->sample_counts, 0, sizeof(int) * g->k);
    g->total_sample_count = 0;
}

// The mixture's density at every voxel, or (with a map) only where the map is neither 0 nor 1, the
// others left 0: the terminal links of fixed voxels do not depend on it. Each weighted
// component adds coefficient x (1 / sqrt(det)) x exp(-m / 2), the factor computed once per
// component.
vekFImage *mixtureDensities(const vekGMM *g, const vekMImage *mimg, const vekImage *map) {
    // Skipped for an empty image, where no density is evaluated and a singular component therefore
    // does no harm.
    if (mimg->n > 0) checkComponents(g);
    vekFImage *prob = vekCreateFImage(mimg->xsize, mimg->ysize, mimg->zsize);
    const int n = static_cast<int>(mimg->n);
    std::vector<double> norm(static_cast<std::size_t>(g->k));
    // Filled for every component, but the loop below reads only the entries of weighted ones,
    // whose determinants have been checked.
    for (int c = 0; c < g->k; c++) norm[static_cast<std::size_t>(c)] = 1.0 / std::sqrt(g->cov_det[c]);
    const int nt = threadsFor(densityWork(mimg, g));
#pragma omp parallel for num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) {
        if (map && (map->val[p] == 0 || map->val[p] == 1)) continue;
        double x[3];
        bandsOf(mimg, p, x);
        float acc = 0;
        for (int c = 0; c < g->k; c++)
            if (g->coefs[c] > 0)
                acc = static_cast<float>(acc + g->coefs[c] * (norm[static_cast<std::size_t>(c)] *
                                                              std::exp(-0.5 * mahalanobis(g, x, c))));
        prob->val[p] = acc;
    }
    return prob;
}

using GMMPtr = Owned<vekGMM, vekDestroyGMM>;
using MaxflowGraphPtr = Owned<vekMaxflowGraph, vekDestroyMaxflowGraph>;

// A mixture fitted to Z's groups (Z released).
GMMPtr fitted(vekDataSet *Z) {
    // vekCreateGMM adds every sample into its sums and keeps no pointer to Z, so Z can go before
    // the model is built. The caller's own pointer is not reset and must not be used afterwards.
    GMMPtr g(vekCreateGMM(Z));
    vekDestroyDataSet(&Z);
    vekGMMBuildModel(g.get());
    return g;
}

// Run before vekCreateGMM, which turns the groups left in Z into mixture components.
void kmeans(vekDataSet *Z, int k) { vekClusterDataSetByKMeans(Z, k, 10, false, false, false, 1e-4f); }

} // namespace

extern "C" {

// Groups count from 1 and components from 0, so group 3 feeds component 2. Only the sums are
// filled here: vekGMMBuildModel has to run before the mixture can be evaluated.
vekGMM *vekCreateGMM(const vekDataSet *Z) {
    const char *fn = "vekCreateGMM";
    requireDataSet(Z, fn);
    if (Z->nfeats != 3) vekError("vekGMM only supports 3 dimensional datasets", fn);
    const int k = Z->ngroups > 0 ? Z->ngroups : 0;
    auto *g = allocArray<vekGMM>(1, fn);
    g->k = k;
    const auto K = static_cast<std::size_t>(k);
    g->coefs = allocArray<double>(K, fn);
    g->mean = allocArray<double>(3 * K, fn);
    g->cov = allocArray<double>(9 * K, fn);
    g->inv_cov = allocArray<double>(9 * K, fn);
    g->cov_det = allocArray<double>(K, fn);
    g->sums = allocArray<double>(3 * K, fn);
    g->prods = allocArray<double>(9 * K, fn);
    g->sample_counts = allocArray<int>(K, fn);
    for (int s = 0; s < Z->nsamples; s++) {
        const int c = Z->sample[s].group - 1;
        if (c < 0 || c >= k) {
            // Released before the error is raised, because the loop cannot go on with g destroyed.
            vekDestroyGMM(&g);
            vekError("Sample %d has group %d outside 1..%d", fn, s, c + 1, k);
        }
        // Adds onto the freshly allocated sums with no clearSums before it, so allocArray has to
        // hand back zeroed memory.
        vekGMMAddSample(g, Z->sample[s].feat, c);
    }
    return g;
}

// Accepts a null argument or a pointer to null, and nulls the caller's pointer, so a repeated call
// does nothing.
void vekDestroyGMM(vekGMM **gmm) {
    if (!gmm || !*gmm) return;
    vekGMM *g = *gmm;
    for (void *p : {static_cast<void *>(g->coefs), static_cast<void *>(g->mean), static_cast<void *>(g->cov),
                    static_cast<void *>(g->inv_cov), static_cast<void *>(g->cov_det), static_cast<void *>(g->sums),
                    static_cast<void *>(g->prods), static_cast<void *>(g->sample_counts)})
        std::free(p);
    std::free(g);
    *gmm = nullptr;
}

// Accumulates the sum of x and of the products x[a] * x[b], from which vekGMMBuildModel derives
// mean and covariance. The current model does not change until that call.
void vekGMMAddSample(vekGMM *g, const float *x, int c) {
    const char *fn = "vekGMMAddSample";
    requireGMM(g, fn);
    requireArg(x, "Sample", fn);
    requireComponent(g, c, fn);
    double *s = g->sums + 3 * c, *pr = g->prods + 9 * c;
    for (int a = 0; a < 3; a++) {
        s[a] += x[a];
        for (int b = 0; b < 3; b++) pr[3 * a + b] += static_cast<double>(x[a] * x[b]);
    }
    g->sample_counts[c]++;
    g->total_sample_count++;
}

// Turns the accumulated sums into weights, means, covariances, determinants and inverses. The sums
// are not cleared, so samples added later extend the same fit unless clearSums runs first.
void vekGMMBuildModel(vekGMM *g) {
    requireGMM(g, "vekGMMBuildModel");
    for (int c = 0; c < g->k; c++) {
        const int n = g->sample_counts[c];
        if (n == 0) {
            // Weight 0 marks the component as unused. Its mean, covariance and determinant are
            // left as they were, so every evaluation must test the weight before reading them.
            g->coefs[c] = 0;
            continue;
        }
        // The cast prevents integer division: 30 samples out of 120 give 0.25, not 0.
        g->coefs[c] = static_cast<double>(n) / g->total_sample_count;
        double *mu = g->mean + 3 * c, *cov = g->cov + 9 * c, *ic = g->inv_cov + 9 * c;
        const double *s = g->sums + 3 * c, *pr = g->prods + 9 * c;
        for (int a = 0; a < 3; a++) mu[a] = s[a] / n;
        // Mean of the products minus product of the means, divided by n rather than n - 1. Values
        // 1 and 3 in one band give 10 / 2 - 2 * 2 = 1. Only the upper triangle is computed; the
        // mirrored write keeps the matrix symmetric.
        for (int a = 0; a < 3; a++)
            for (int b = a; b < 3; b++) cov[3 * b + a] = cov[3 * a + b] = pr[3 * a + b] / n - mu[a] * mu[b];
        double det = det3(cov);
        if (det < kMinDet) {
            // A (near) singular component: widen it once so that it still has a density.
            for (int a = 0; a < 3; a++) cov[4 * a] += 0.01;
            // The determinant must follow the widened matrix, since the inverse below divides by
            // it. A component of identical colours has covariance 0, and the widening gives 0.01 *
            // 0.01 * 0.01 = 1e-6, above kMinDet.
            det = det3(cov);
        }
        g->cov_det[c] = det;
        const double adj[9] = {cov[4] * cov[8] - cov[5] * cov[7], cov[2] * cov[7] - cov[1] * cov[8],
                               cov[1] * cov[5] - cov[2] * cov[4], cov[5] * cov[6] - cov[3] * cov[8],
                               cov[0] * cov[8] - cov[2] * cov[6], cov[2] * cov[3] - cov[0] * cov[5],
                               cov[3] * cov[7] - cov[4] * cov[6], cov[1] * cov[6] - cov[0] * cov[7],
                               cov[0] * cov[4] - cov[1] * cov[3]};
        // Inverse as adjugate over determinant, taken from the covariance after any widening so
        // that cov, cov_det and inv_cov agree.
        for (int e = 0; e < 9; e++) ic[e] = adj[e] / det;
    }
}

double vekGMMPixPDF(const vekGMM *g, const double *x, int c) {
    const char *fn = "vekGMMPixPDF";
    requireGMM(g, fn);
    requireArg(x, "Sample", fn);
    requireComponent(g, c, fn);
    if (!(g->coefs[c] > 0)) return 0.0;
    checkComponent(g, c);
    return density(g, x, c);
}

// Wilson-Hilferty approximation of the chi-square distribution with 3 degrees of freedom, applied
// to the squared Mahalanobis distance shifted by offset: the cube root of (m + offset) / 3 is
// treated as normal.
double vekGMMPixCDF(const vekGMM *g, const double *x, int c, double offset) {
    const char *fn = "vekGMMPixCDF";
    requireGMM(g, fn);
    requireArg(x, "Sample", fn);
    requireComponent(g, c, fn);
    if (!(g->coefs[c] > 0)) return 0.0;
    checkComponent(g, c);
    const double m = mahalanobis(g, x, c);
    // The constants are 1 - 2/27, sqrt(2/27) and 1/sqrt(2). With m = 3 and offset 0 the normal
    // score is about 0.272 and the result about 0.61. A negative m + offset makes pow return NaN,
    // which the caller has to handle.
    return 0.5 * std::erfc(-((std::pow((m + offset) / 3.0, 1.0 / 3.0) - 0.9259259) / 0.2721655) *
                           0.7071067811865476);
}

// Probability that the squared distance falls within 0.01 of that of x, as a difference of two
// distribution values. It depends on the distance from the mean, not on the direction.
double vekGMMPixProb(const vekGMM *g, const double *x, int c) {
    requireGMM(g, "vekGMMPixProb");
    requireComponent(g, c, "vekGMMPixProb");
    if (!(g->coefs[c] > 0)) return 0.0;
    const double p = vekGMMPixCDF(g, x, c, 0.01) - vekGMMPixCDF(g, x, c, -0.01);
    return std::isnan(p) ? 0.0 : p;
}

// Recomputes the checks and log-determinants on each call; vekGMMAssignComp does that work once
// for a whole image.
int vekGMMGetComp(const vekGMM *g, const vekMImage *mimg, int p) {
    const char *fn = "vekGMMGetComp";
    requireGMM(g, fn);
    requireMImage(mimg, fn);
    requireThreeBands(mimg, fn);
    if (p < 0 || static_cast<unsigned long>(p) >= mimg->n) vekError("Invalid voxel %d", fn, p);
    checkComponents(g);
    double x[3];
    bandsOf(mimg, p, x);
    return bestComponent(g, logDets(g).data(), x);
}

// The indices returned refer to fg or bg according to the map, so they mean something only
// together with the same map.
vekImage *vekGMMAssignComp(const vekGMM *fg, const vekGMM *bg, const vekMImage *mimg, const vekImage *map) {
    const char *fn = "vekGMMAssignComp";
    requireGMM(fg, fn);
    requireGMM(bg, fn);
    requireMImage(mimg, fn);
    requireImage(map, fn, "Map");
    requireSameDomain(map->n, static_cast<long>(mimg->n), fn);
    requireThreeBands(mimg, fn);
    // Only the mixtures some voxel uses are checked, as a voxel-by-voxel choice would.
    bool object = false, background = false;
    for (int p = 0; p < map->n; p++) (countsAsObject(map->val[p]) ? object : background) = true;
    if (object) checkComponents(fg);
    if (background) checkComponents(bg);
    vekImage *comp = vekCreateImage(map->xsize, map->ysize, map->zsize);
    const std::vector<double> fgLog = logDets(fg), bgLog = logDets(bg);
    // The estimate uses the mixture with more components, an upper bound for either choice.
    const int nt = threadsFor(densityWork(mimg, fg->k > bg->k ? fg : bg));
#pragma omp parallel for num_threads(nt) if (nt > 1)
    for (int p = 0; p < map->n; p++) {
        double x[3];
        bandsOf(mimg, p, x);
        comp->val[p] = countsAsObject(map->val[p]) ? bestComponent(fg, fgLog.data(), x) : bestComponent(bg, bgLog.data(), x);
    }
    return comp;
}

vekFImage *vekGMMGetProb(const vekGMM *g, const vekMImage *mimg) {
    const char *fn = "vekGMMGetProb";
    requireGMM(g, fn);
    requireMImage(mimg, fn);
    requireThreeBands(mimg, fn);
    return mixtureDensities(g, mimg, nullptr);
}

// Refills only the sums; vekGMMBuildModel must follow on both mixtures. comp must come from the
// same map, because an index chosen in one mixture may be out of range in the other, which
// vekGMMAddSample rejects.
void vekGMMsUpdate(vekGMM *fg, vekGMM *bg, const vekMImage *mimg, const vekImage *map, const vekImage *comp) {
    const char *fn = "vekGMMsUpdate";
    requireGMM(fg, fn);
    requireGMM(bg, fn);
    requireMImage(mimg, fn);
    requireThreeBands(mimg, fn);
    requireImage(map, fn, "Map");
    requireImage(comp, fn, "Component image");
    requireSameDomain(map->n, static_cast<long>(mimg->n), fn);
    requireSameDomain(comp->n, static_cast<long>(mimg->n), fn);
    // Each mixture is cleared over its own number of components: k-means may have found fewer
    // groups for one of them.
    clearSums(fg);
    clearSums(bg);
    // Kept serial because all voxels add into the same shared sums.
    for (int p = 0; p < map->n; p++) {
        float x[3] = {mimg->val[p][0], mimg->val[p][1], mimg->val[p][2]};
        vekGMMAddSample(countsAsObject(map->val[p]) ? fg : bg, x, comp->val[p]);
    }
}

// Voxels with a differently labelled neighbour become uncertain, the others fixed. In a row
// labelled 0 0 5 5, with the left and right voxels as neighbours, the map is 0 2 3 1. Two touching
// objects with different labels are also uncertain along their contact, with value 3 on both
// sides.
vekImage *vekLabelToUncertMap(const vekImage *label, const vekAdjRel *A) {
    const char *fn = "vekLabelToUncertMap";
    requireImage(label, fn, "Label image");
    requireAdjRel(A, fn);
    vekImage *map = vekCreateImage(label->xsize, label->ysize, label->zsize);
    const Neighborhood nb = neighborhoodOf(A, label, fn);
    for (int p = 0; p < label->n; p++) {
        const int l = label->val[p];
        bool border = false;
        nb.forEach(p, [&](int q) { border = border || label->val[q] != l; });
        map->val[p] = border ? (l != 0 ? 3 : 2) : (l != 0 ? 1 : 0);
    }
    return map;
}

// The background is fixed and the whole object uncertain, so vekGrabCut started from this map can
// remove voxels from the object but never add any.
vekImage *vekMaybeForeground(const vekImage *label) {
    requireImage(label, "vekMaybeForeground", "Label image");
    vekImage *map = vekCreateImage(label->xsize, label->ysize, label->zsize);
    for (int p = 0; p < label->n; p++) map->val[p] = label->val[p] != 0 ? 3 : 0;
    return map;
}

vekImage *vekUpdateUncertMap(const vekImage *map, const vekImage *seg) {
    const char *fn = "vekUpdateUncertMap";
    requireImage(map, fn, "Map");
    requireImage(seg, fn, "Segmentation");
    if (seg->n != map->n) vekError("Map and segmentation have different size", fn);
    // Starting from a copy keeps the fixed values 0 and 1 whatever the segmentation says.
    // Uncertain voxels only move between 2 and 3, so a later cut can still change them back.
    vekImage *out = vekCopyImage(map);
    for (int p = 0; p < map->n; p++)
        if (map->val[p] == 2 || map->val[p] == 3) out->val[p] = seg->val[p] != 0 ? 3 : 2;
    return out;
}

vekImage *vekUncertMapToLabel(const vekImage *map) {
    requireImage(map, "vekUncertMapToLabel", "Map");
    vekImage *label = vekCreateImage(map->xsize, map->ysize, map->zsize);
    for (int p = 0; p < map->n; p++) label->val[p] = countsAsObject(map->val[p]) ? 1 : 0;
    return label;
}

// Fits one mixture per side from the initial regions, then repeats: assign components, refit, cut,
// update the map. With n_iters of 0 or less the loop is skipped and the regions come back as a 0/1
// label.
vekImage *vekGrabCut(const vekMImage *mimg, const vekImage *regions, double beta, int n_iters) {
    const char *fn = "vekGrabCut";
    // A beta that is not a number gives arcs no capacity orders: the cut would never end.
    requireFiniteArg(beta, "Beta", fn);
    requireMImage(mimg, fn);
    requireImage(regions, fn, "Regions");
    // The same three dimensions, not only the same count: a transposed map would label other voxels.
    if (regions->xsize != mimg->xsize || regions->ysize != mimg->ysize || regions->zsize != mimg->zsize) {
        vekError("Regions (%d, %d, %d) and multi-band image (%d, %d, %d) have different domains", fn, regions->xsize,
                 regions->ysize, regions->zsize, mimg->xsize, mimg->ysize, mimg->zsize);
    }
    requireFiniteBands(mimg, fn);

    vekDataSet *Z = vekMImageToDataSet(mimg, nullptr, 0.0f);
    // Work on a copy: the map is replaced after each cut, while the caller's regions stay
    // untouched.
    ImagePtr map(vekCopyImage(regions));
    // Relies on sample s being voxel s. These groups only split the set in two; k-means regroups
    // each half afterwards.
    for (int s = 0; s < Z->nsamples; s++) Z->sample[s].group = countsAsObject(map->val[s]) ? 1 : 0;
    Z->ngroups = 2;
    vekDataSet *Zbg = vekExtractGroup(Z, 0);
    vekDataSet *Zfg = vekExtractGroup(Z, 1);
    vekDestroyDataSet(&Z);
    // Each mixture needs samples of its own, so a side without voxels ends here, after releasing
    // whichever half exists.
    if (!Zbg || !Zfg) {
        vekDestroyDataSet(&Zbg);
        vekDestroyDataSet(&Zfg);
        vekError("Regions need object (1, 3) and background (0, 2) voxels", fn);
    }
    kmeans(Zbg, 5);
    kmeans(Zfg, 5);
    GMMPtr fgm = fitted(Zfg);
    GMMPtr bgm = fitted(Zbg);

    // The n-links depend on the image and beta alone: the graph is built once, and every later
    // iteration restores its capacities and sets new terminal links (same arcs, same order).
    MaxflowGraphPtr graph;
    std::vector<float> caps;
    for (int it = 0; it < n_iters; it++) {
        {
            // Components are chosen with the models of the previous round, or the k-means fit in
            // the first, before the sums are refilled. The inner block ends the life of the
            // component image before the cut.
            ImagePtr comp(vekGMMAssignComp(fgm.get(), bgm.get(), mimg, map.get()));
            vekGMMsUpdate(fgm.get(), bgm.get(), mimg, map.get(), comp.get());
        }
        vekGMMBuildModel(fgm.get());
        vekGMMBuildModel(bgm.get());
        FImagePtr fg(mixtureDensities(fgm.get(), mimg, map.get())), bg(mixtureDensities(bgm.get(), mimg, map.get()));
        if (!graph) {
            graph.reset(vekMaxflowGraphFromMImageProb(mimg, map.get(), fg.get(), bg.get(), beta));
            caps.resize(static_cast<std::size_t>(graph->narcs));
            // Saved before the first vekMaxflow, while the residual capacities still hold their
            // initial values, since computing the flow changes them.
            for (int a = 0; a < graph->narcs; a++) caps[static_cast<std::size_t>(a)] = graph->arcs[a].r_cap;
        } else {
            // Rewind first, then add: the new terminal weights have to go onto a graph freed of
            // the previous flow.
            rewindMaxflowGraph(graph.get(), caps.data());
            addProbTWeights(graph.get(), map.get(), fg.get(), bg.get());
        }
        vekMaxflow(graph.get());
        ImagePtr seg(vekMMaxflowSegment(graph.get(), mimg));
        // The new map is computed from the old one before reset releases it, and it steers the
        // next round's assignment, refit and terminal links.
        map.reset(vekUpdateUncertMap(map.get(), seg.get()));
    }
    return vekUncertMapToLabel(map.get());
}

// Clusters train in place, so the caller's sample groups change, but the set stays the caller's to
// release. Both train and the image are limited to three-band colours by the calls below.
vekFImage *vekGMMDataSetDist(vekDataSet *train, const vekMImage *mimg, int n_comps) {
    const char *fn = "vekGMMDataSetDist";
    requireDataSet(train, fn);
    requireMImage(mimg, fn);
    kmeans(train, n_comps);
    GMMPtr g(vekCreateGMM(train));
    vekGMMBuildModel(g.get());
    return vekGMMGetProb(g.get(), mimg);
}

} // extern "C"
