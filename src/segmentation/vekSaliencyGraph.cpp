// The superpixel saliency graph of ITSELF: its build, prior list, queries, dissimilarity and the
// cuboid integrations of saliency maps.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/finite.hpp"
#include "segmentation/detail/saliency.hpp"
#include "vekAdjacency.h"
#include "vekCommon.h"
#include "vekDialog.h"
#include "vekLabelImage.h"
#include "vekSaliency.h"
#include "vekSaliencyPriors.h"
#include "vekThreshold.h"

using vek::detail::AdjRelPtr;
using vek::detail::allocArray;
using vek::detail::Buffer;
using vek::detail::ImagePtr;
using vek::detail::requireArg;
using vek::detail::requireFiniteBands;
using vek::detail::requireImage;
using vek::detail::requireMImage;
using vek::detail::threadsFor;
using vek::detail::saliency::minMaxNormalize;
using vek::detail::saliency::requireSaliencyArray;
using vek::detail::saliency::SaliencyArrayPtr;
using vek::detail::saliency::superpixelsOf;

namespace {

// n must be the count the rows were created with, so call this before nsuperpixels changes. The
// pointer is cleared, which makes a repeated call harmless.
void freeRows(vekFloatArray **&rows, int n) {
    if (rows == nullptr) return;
    for (int i = 0; i < n; i++) vekDestroyFloatArray(&rows[i]);
    std::free(rows);
    rows = nullptr;
}

// Callers add into these rows or set single cells without clearing them first, so they depend on
// the arrays starting at zero.
vekFloatArray **newRows(int n, long len, const char *fn) {
    vekFloatArray **rows = allocArray<vekFloatArray *>(static_cast<std::size_t>(n), fn);
    for (int i = 0; i < n; i++) rows[i] = vekCreateFloatArray(len);
    return rows;
}

vekSaliencyGraph *requireGraph(vekSaliencyGraph **graph, const char *fn) {
    requireArg(graph, "Saliency graph", fn);
    requireArg(*graph, "Saliency graph", fn);
    return *graph;
}

// Replaces the graph's current map, releasing the one it held.
void setSaliency(vekSaliencyGraph *g, vekSaliencyArray *sal) {
    // Storing the map the graph already holds must not free it, or the graph would keep a dangling
    // pointer.
    if (g->saliency != sal) vekDestroySaliencyArray(&g->saliency);
    g->saliency = sal;
}

// Appends the prior and a flag saying whether the graph must also free its label image. The two
// arrays run in parallel with nbpriors as their shared length, so the count goes up only after
// both have grown. The graph owns the prior from here on.
void addPrior(vekSaliencyGraph *g, vekSaliencyArray *prior, bool ownsLabels, const char *fn) {
    bool *flags = allocArray<bool>(static_cast<std::size_t>(g->nbpriors) + 1, fn);
    if (g->prior_owns_labels != nullptr) std::memcpy(flags, g->prior_owns_labels, sizeof(bool) * g->nbpriors);
    flags[g->nbpriors] = ownsLabels;
    vekAppendPriorToList(&g->priors, prior, g->nbpriors);
    std::free(g->prior_owns_labels);
    g->prior_owns_labels = flags;
    g->nbpriors++;
}

// Frees every prior and each label image the list owns, once (two owned entries may name one
// image only through a caller's mistake; it is still freed once).
void releasePriors(vekSaliencyGraph *g) {
    std::vector<vekImage *> owned;
    for (int i = 0; i < g->nbpriors; i++) {
        if (g->priors[i] == nullptr) continue;
        // The label pointer is read before the array holding it is destroyed. The images
        // themselves are freed after the loop, when no remaining prior can refer to them.
        vekImage *L = g->priors[i]->superpixel_labels;
        if (g->prior_owns_labels != nullptr && g->prior_owns_labels[i] && L != nullptr &&
            std::find(owned.begin(), owned.end(), L) == owned.end())
            owned.push_back(L);
        vekDestroySaliencyArray(&g->priors[i]);
    }
    for (vekImage *L : owned) vekDestroyImage(&L);
    std::free(g->priors);
    g->priors = nullptr;
    std::free(g->prior_owns_labels);
    g->prior_owns_labels = nullptr;
    g->nbpriors = 0;
    // The integrated prior is kept but reset to 1 in each entry; only vekDestroySaliencyGraph and
    // a new integration replace the array.
    if (g->integrated_prior != nullptr)
        for (long i = 0; i < g->integrated_prior->n; i++) g->integrated_prior->val[i] = 1.0f;
}

// vekError takes the format first, then the function name, then the format's own arguments, so
// what fills the %s here.
void requireDomainOf(const vekImage *L, int xs, int ys, int zs, const char *what, const char *fn) {
    if (L->xsize != xs || L->ysize != ys || L->zsize != zs)
        vekError("%s and label image have different domains", fn, what);
}

// Planar displacements of the disk of radius r.
std::vector<std::pair<int, int>> diskOffsets(float radius) {
    AdjRelPtr A(vekCircular(radius));
    std::vector<std::pair<int, int>> d;
    for (int i = 0; i < A->n; i++) d.emplace_back(A->dx[i], A->dy[i]);
    return d;
}

// T for the object queries: Otsu's threshold, at most the largest value minus 1.
int objectThreshold(const vekImage *map) {
    const int T = vekOtsu(map);
    const int M = vekMaximumValue(map);
    return T > M - 1 ? M - 1 : T;
}

// (int)(255 e^U / (e^U + 1)): the logistic step of the integrations; an overflowing e^U takes the
// limit.
inline int logisticStep(int c, double lambda, int vote, double eps) {
    const double f = c / 255.0;
    // eps keeps the logarithm finite at c = 0 and the divisor above zero at c = 255, where the
    // quotient would otherwise be 0/0.
    const double L = std::log(f + eps) / (1.0 - f + eps);
    const double U = L + lambda * vote;
    const double e = std::exp(U);
    // Without this the quotient would be infinity over infinity, a NaN, and casting that to int is
    // undefined.
    if (std::isinf(e)) return 255;
    return static_cast<int>(255.0 * e / (e + 1.0));
}

// Sum over the displacements of A inside the domain of s, for every voxel of the domain of img.
void voteSums(const vekImage *dom, const vekAdjRel *A, const int *s, int *v) {
    const int n = dom->n;
    const int nt = threadsFor(static_cast<long long>(n) * A->n);
#pragma omp parallel for num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) {
        // Recovers the coordinates from the linear index. With xsize 4 and ysize 3, p = 17 gives x
        // = 1, y = 4 % 3 = 1 and z = 17 / 12 = 1, and 1 + 4 + 12 is 17 again.
        const int x = p % dom->xsize, y = (p / dom->xsize) % dom->ysize, z = p / (dom->xsize * dom->ysize);
        int sum = 0;
        for (int i = 0; i < A->n; i++) {
            const int qx = x + A->dx[i], qy = y + A->dy[i], qz = z + A->dz[i];
            // Neighbours outside the domain are dropped, not replaced, so border voxels sum fewer
            // votes.
            if (qx < 0 || qy < 0 || qz < 0 || qx >= dom->xsize || qy >= dom->ysize || qz >= dom->zsize) continue;
            sum += s[qx + dom->tby[qy] + dom->tbz[qz]];
        }
        v[p] = sum;
    }
}

} // namespace

// Builds the graph for a labelling, or rebuilds an existing one in place. The superpixel data is
// replaced, the query and current map are cleared, and the priors and integrated prior survive.
// All inputs are checked before anything in an existing graph is freed. Two superpixels count as
// adjacent when they touch within the given radius or share a superpixel that touches both.
void vekCreateOrUpdateSaliencyGraph(vekSaliencyGraph **graph, const vekMImage *color_mimg,
                                    const vekImage *superpixel_labels, const vekMImage *feature_mimg, float radius) {
    constexpr const char *fn = "vekCreateOrUpdateSaliencyGraph";
    requireArg(graph, "Saliency graph", fn);
    requireMImage(color_mimg, fn, "Color image");
    requireMImage(feature_mimg, fn, "Feature image");
    const auto sp = superpixelsOf(superpixel_labels, fn);
    const vekImage *L = superpixel_labels;
    requireDomainOf(L, color_mimg->xsize, color_mimg->ysize, color_mimg->zsize, "Color image", fn);
    requireDomainOf(L, feature_mimg->xsize, feature_mimg->ysize, feature_mimg->zsize, "Feature image", fn);
    // Superpixel counts and indices are kept as int from here on, and n + 1 must fit too.
    if (sp.n > INT_MAX / 2) vekError("Too many superpixels: %ld", fn, sp.n);
    requireFiniteBands(color_mimg, fn);
    requireFiniteBands(feature_mimg, fn);

    vekSaliencyGraph *g = *graph;
    if (g != nullptr) {
        // Must run while nsuperpixels still holds the old count, because that count says how many
        // rows to free.
        vekDestroySaliencyGraphSuperpixels(graph);
        vekDestroyFloatArray(&g->superpixel_values);
        vekDestroyIntArray(&g->superpixel_sizes);
    } else {
        // Fields not set here are later tested or destroyed as null and zero, so this relies on
        // zeroed memory.
        g = allocArray<vekSaliencyGraph>(1, fn);
        g->valid = 1;
        *graph = g;
    }
    vekDestroyIntArray(&g->superpixel_sizes);
    g->superpixel_sizes = vekCountLabelSpels(L);
    // The size array is indexed by label and includes label 0, so it has one entry more than there
    // are superpixels.
    const int n = static_cast<int>(g->superpixel_sizes->n - 1);
    g->superpixel_values = vekCreateFloatArray(n);
    g->nsuperpixels = n;
    g->feature_dim = g->nfeatures = static_cast<unsigned int>(feature_mimg->m);
    const long cm = static_cast<long>(color_mimg->m), fm = static_cast<long>(feature_mimg->m);
    g->color_features = newRows(n, cm, fn);
    g->features = newRows(n, fm, fn);

    // Direct contacts, as neighbour lists per superpixel (a byte matrix dedupes them).
    const std::size_t nn = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    Buffer<unsigned char> contact(allocArray<unsigned char>(std::max<std::size_t>(nn, 1), fn));
    const auto disk = diskOffsets(radius);
    for (int p = 0; p < L->n; p++) {
        const int x = p % L->xsize, y = (p / L->xsize) % L->ysize, z = p / (L->xsize * L->ysize);
        const int j = L->val[p] - 1;
        for (const auto &[dx, dy] : disk) {
            // The disk stays within the slice z, so superpixels that touch only across slices are
            // not recorded as contacts.
            const int qx = x + dx, qy = y + dy;
            if (qx < 0 || qy < 0 || qx >= L->xsize || qy >= L->ysize) continue;
            const int k = L->val[qx + L->tby[qy] + L->tbz[z]] - 1;
            // Only row j is written. The mirrored cell is set when the scan reaches the other
            // voxel, since a disk also contains the opposite displacement.
            if (k != j) contact[static_cast<std::size_t>(j) * n + k] = 1;
        }
    }
    std::vector<std::vector<int>> nbr(static_cast<std::size_t>(n));
    for (int j = 0; j < n; j++)
        for (int k = 0; k < n; k++)
            if (contact[static_cast<std::size_t>(j) * n + k]) nbr[j].push_back(k);

    // Means of both images per superpixel.
    for (unsigned long p = 0; p < color_mimg->n; p++) {
        // The same p indexes labels, colours and features, which is why all three domains were
        // required to match.
        const int j = L->val[p] - 1;
        float *c = g->color_features[j]->val;
        float *f = g->features[j]->val;
        for (long b = 0; b < cm; b++) c[b] += color_mimg->val[p][b];
        for (long b = 0; b < fm; b++) f[b] += feature_mimg->val[p][b];
    }
    for (int j = 0; j < n; j++) {
        const int size = g->superpixel_sizes->val[j + 1];
        // A label without voxels keeps zero vectors, since there is nothing to divide by.
        if (size == 0) continue;
        for (long b = 0; b < cm; b++) g->color_features[j]->val[b] /= static_cast<float>(size);
        for (long b = 0; b < fm; b++) g->features[j]->val[b] /= static_cast<float>(size);
    }

    // Adjacency: contacts and contacts of contacts.
    g->adjacency = newRows(n, n, fn);
    {
        const int nt = threadsFor(static_cast<long long>(nn) / 8 + 1);
#pragma omp parallel for schedule(dynamic, 16) num_threads(nt) if (nt > 1)
        // Each iteration writes its own row only and nbr is no longer changing, so rows need no
        // locking. The work per row varies with the number of neighbours, hence the dynamic
        // schedule.
        for (int j = 0; j < n; j++) {
            float *row = g->adjacency[j]->val;
            for (int k : nbr[j]) {
                row[k] = 1.0f;
                // In a chain 1-2-3 this links 1 with 3. Superpixel j is also a neighbour of its
                // neighbours, so the test below keeps the diagonal at zero; the dissimilarity
                // relies on that to leave a superpixel out of its own mean.
                for (int l : nbr[k])
                    if (l != j) row[l] = 1.0f;
            }
        }
    }
    // Type 0 marks nothing. It leaves an empty query of the new length, so nsuperpixels has to be
    // set before.
    vekSetSaliencyQuery(L, g, 0, 0, nullptr);
    // The old map has one value per superpixel of the previous labelling and would no longer
    // match.
    setSaliency(g, nullptr);
}

// Releases only the adjacency and feature rows. Sizes, values, query, maps and priors stay with
// the graph, which lets the update path reuse it.
void vekDestroySaliencyGraphSuperpixels(vekSaliencyGraph **graph) {
    if (graph == nullptr || *graph == nullptr) return;
    vekSaliencyGraph *g = *graph;
    freeRows(g->adjacency, g->nsuperpixels);
    freeRows(g->color_features, g->nsuperpixels);
    freeRows(g->features, g->nsuperpixels);
}

// The graph owns its query, maps and priors. Label images are freed only where a prior's ownership
// flag says so; the others remain the caller's.
void vekDestroySaliencyGraph(vekSaliencyGraph **graph) {
    if (graph == nullptr || *graph == nullptr) return;
    vekSaliencyGraph *g = *graph;
    vekDestroySaliencyGraphSuperpixels(graph);
    vekDestroyIntArray(&g->query);
    vekDestroySaliencyArray(&g->saliency);
    releasePriors(g);
    vekDestroySaliencyArray(&g->integrated_prior);
    vekDestroyIntArray(&g->superpixel_sizes);
    vekDestroyFloatArray(&g->superpixel_values);
    std::free(g);
    *graph = nullptr;
}

// Replaces the graph's query by marks per superpixel. Types 1 to 5 mark superpixels reaching a
// border strip set by a; 6, 7 and 10 threshold the map; 8 and 9 look for the map values 2 and 1.
// Other types leave the query empty. Marks are 1, except that type 10 uses 2 for the upper side
// and 1 for the lower.
void vekSetSaliencyQuery(const vekImage *superpixel_labels, vekSaliencyGraph *graph, int type, int a,
                         const vekImage *map) {
    constexpr const char *fn = "vekSetSaliencyQuery";
    requireArg(graph, "Saliency graph", fn);
    requireImage(superpixel_labels, fn, "Label Image");
    const vekImage *L = superpixel_labels;
    const int n = graph->nsuperpixels;
    // Labels index the query array below without further checks, so a labelling that does not
    // match the graph has to be stopped here.
    for (int p = 0; p < L->n; p++)
        if (L->val[p] < 1 || L->val[p] > n)
            vekError("Superpixel label %d at voxel %d is outside 1..%d", fn, L->val[p], p, n);
    // The map is read for these types only, so the others may pass null.
    const bool needsMap = type >= 6 && type <= 10;
    if (needsMap) {
        requireImage(map, fn, "Saliency map");
        requireDomainOf(L, map->xsize, map->ysize, map->zsize, "Saliency map", fn);
    }
    vekDestroyIntArray(&graph->query);
    graph->query = vekCreateIntArray(n);
    graph->object_query = 0.0f;
    graph->query_size = 0;
    int *q = graph->query->val;

    // With a = 2 and ysize = 100, type 1 takes rows 0 to 2 and type 3 takes rows 98 and 99.
    auto strip = [&](int t, int x, int y) {
        switch (t) {
        case 1: return y <= a;
        case 2: return x >= L->xsize - a;
        case 3: return y >= L->ysize - a;
        case 4: return x <= a;
        default: return y <= a || x >= L->xsize - a || y >= L->ysize - a || x <= a;
        }
    };
    // Share of each superpixel's voxels at or above T: marks at least half on the chosen side.
    auto countAbove = [&](int T) {
        std::vector<long> above(static_cast<std::size_t>(n) + 1, 0), size(static_cast<std::size_t>(n) + 1, 0);
        for (int p = 0; p < L->n; p++) {
            size[L->val[p]]++;
            if (map->val[p] >= T) above[L->val[p]]++;
        }
        return std::make_pair(above, size);
    };

    if (type >= 1 && type <= 5) {
        for (int p = 0; p < L->n; p++) {
            const int x = p % L->xsize, y = (p / L->xsize) % L->ysize;
            // A single voxel inside the strip marks the whole superpixel.
            if (strip(type, x, y)) q[L->val[p] - 1] = 1;
        }
    } else if (type == 6 || type == 7 || type == 10) {
        // Type 7 uses the plain Otsu value; the other two cap it below the maximum, so the
        // brightest voxels count as above.
        const int T = type == 7 ? vekOtsu(map) : objectThreshold(map);
        graph->query_threshold = T;
        const auto [above, size] = countAbove(T);
        for (int l = 1; l <= n; l++) {
            if (size[l] == 0) continue;
            const float up = static_cast<float>(above[l]) / static_cast<float>(size[l]);
            // up and down add to 1, so both tests hold only on an even split. With 2 of 4 voxels
            // above, types 6 and 7 would each mark the superpixel, and type 10 ends with 1 because
            // the lower side is written last.
            const float down = static_cast<float>(size[l] - above[l]) / static_cast<float>(size[l]);
            if (type == 6 && up >= 0.5f) q[l - 1] = 1;
            if (type == 7 && down >= 0.5f) q[l - 1] = 1;
            if (type == 10) {
                if (up >= 0.5f) q[l - 1] = 2;
                if (down >= 0.5f) q[l - 1] = 1;
            }
        }
        // This flag makes the dissimilarity take the strongest similarity to a marked superpixel
        // instead of summing over all of them.
        if (type != 7) graph->object_query = 1.0f;
    } else if (type == 8 || type == 9) {
        const int want = type == 8 ? 2 : 1;
        for (int p = 0; p < L->n; p++)
            if (map->val[p] == want) q[L->val[p] - 1] = 1;
        if (type == 8) graph->object_query = 1.0f;
    }
    // query_size counts voxels in marked superpixels, not the superpixels themselves.
    int size = 0;
    for (int p = 0; p < L->n; p++)
        if (q[L->val[p] - 1] != 0) size++;
    graph->query_size = size;
}

// Grows the list by allocating n + 1 pointers, copying the old ones and freeing the old array. n
// must be the current length; the prior is stored by pointer, not duplicated.
void vekAppendPriorToList(vekSaliencyArray ***list, vekSaliencyArray *prior, int n) {
    constexpr const char *fn = "vekAppendPriorToList";
    requireArg(list, "Prior list", fn);
    if (n < 0) vekError("Invalid list length %d", fn, n);
    vekSaliencyArray **out = allocArray<vekSaliencyArray *>(static_cast<std::size_t>(n) + 1, fn);
    if (n > 0 && *list != nullptr) std::memcpy(out, *list, sizeof(vekSaliencyArray *) * n);
    out[n] = prior;
    std::free(*list);
    *list = out;
}

void vekAddPriorToGraph(vekSaliencyGraph **graph, vekSaliencyArray *prior) {
    constexpr const char *fn = "vekAddPriorToGraph";
    vekSaliencyGraph *g = requireGraph(graph, fn);
    requireSaliencyArray(prior, fn);
    // Ownership of the label image follows the position: a prior added when the count is odd, so
    // the second, the fourth and so on, hands its label image to the graph, which frees it in
    // releasePriors. For the others it stays with the caller.
    addPrior(g, prior, g->nbpriors % 2 == 1, fn);
}

void vekResetPriorList(vekSaliencyGraph **graph) {
    if (graph == nullptr || *graph == nullptr) return;
    releasePriors(*graph);
}

void vekDestroyPriorList(vekSaliencyGraph **graph) { vekResetPriorList(graph); }

// Adds each prior whose variance is above 0, in a fixed order. With the default parameters that
// gives four: foreground feature, foreground distance, focus and ellipse, while the centre prior
// is left out. The order matters because the dissimilarity falls back on the first prior in the
// list.
void addAllPriorsToGraph(vekSaliencyGraph **graph, vekImage *superpixel_labels, const vekMImage *mimg,
                         const vekImage *saliency, const vekITSELFParameters *params) {
    constexpr const char *fn = "addAllPriorsToGraph";
    vekSaliencyGraph *g = requireGraph(graph, fn);
    requireImage(superpixel_labels, fn, "Label Image");
    requireArg(params, "Parameters", fn);
    const vekITSELFPriors &v = params->prior_params;
    // The label image belongs to the caller and is shared by these priors, so none of them may own
    // it.
    auto add = [&](vekSaliencyArray *s) { addPrior(g, s, false, fn); };
    if (v.foreground_feature_variance > 0)
        add(vekForegroundFeatureDistanceSaliencyPrior(superpixel_labels, saliency, mimg,
                                                      v.foreground_feature_variance));
    if (v.foreground_distance_variance > 0) {
        vekSaliencyArray *s =
            vekForegroundDistanceSaliencyPrior(superpixel_labels, saliency, v.foreground_distance_variance);
        add(s);
        vekWriteSaliencyImage(superpixel_labels, s, "priors/foreground_distance_prior.png", false);
    }
    if (v.center_variance > 0) add(vekImageCenterSaliencyPrior(superpixel_labels, v.center_variance));
    if (v.focus_variance > 0) add(vekFocusPrior(superpixel_labels, mimg, v.focus_variance));
    if (v.ellipse_variance > 0) add(vekEllipseMatchingSaliencyPrior(superpixel_labels, 400, 3000, v.ellipse_variance));
}

double computeFeatureDistance(const float *a, const float *b, int m) {
    // Returns before the pointer checks, so null vectors are accepted when there is nothing to
    // compare.
    if (m < 1) return 0.0;
    requireArg(a, "Feature vector", "computeFeatureDistance");
    requireArg(b, "Feature vector", "computeFeatureDistance");
    double s = 0.0;
    for (int i = 0; i < m; i++) {
        const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        s += d * d;
    }
    return std::sqrt(s);
}

// Reads three components from each vector; callers with fewer bands must use
// computeFeatureDistance with their own length.
double computeColorDistance(const float *a, const float *b) {
    requireArg(a, "Colour", "computeColorDistance");
    requireArg(b, "Colour", "computeColorDistance");
    return computeFeatureDistance(a, b, 3);
}

// Scores each superpixel from two terms, both rescaled to 0..1: the mean saliency of its adjacent
// superpixels weighted by feature similarity, and its similarity to the query. query_importance
// blends them, so 1 leaves only the query term. normalization_value divides the distances and must
// not be zero. The graph's query has to be set first, and the caller owns the result.
vekSaliencyArray *vekComputeSuperpixelGraphDissimilarityNew(vekSaliencyGraph *graph, const vekSaliencyArray *sal,
                                                            float query_importance, float normalization_value) {
    constexpr const char *fn = "vekComputeSuperpixelGraphDissimilarityNew";
    requireArg(graph, "Saliency graph", fn);
    requireSaliencyArray(sal, fn);
    requireImage(sal->superpixel_labels, fn, "Label Image");
    const int n = graph->nsuperpixels;
    // A longer array is accepted; only its first n values are used.
    if (sal->n < n) vekError("Saliency array holds %ld values for %d superpixels", fn, sal->n, n);
    const double nu = normalization_value, qi = query_importance;
    const int m = static_cast<int>(graph->feature_dim);
    std::vector<int> mark(static_cast<std::size_t>(n), 0);
    if (graph->query != nullptr)
        for (int i = 0; i < n; i++) mark[i] = graph->query->val[i];
    std::vector<int> marked;
    for (int i = 0; i < n; i++)
        if (mark[i] != 0) marked.push_back(i);

    // W over adjacent pairs and the diagonal, Q over the pairs with a marked end.
    const std::size_t nn = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    Buffer<float> W(allocArray<float>(std::max<std::size_t>(nn, 1), fn));
    Buffer<float> Q(allocArray<float>(std::max<std::size_t>(nn, 1), fn));
    auto dist = [&](int k, int l) { return computeFeatureDistance(graph->features[k]->val, graph->features[l]->val, m); };
    {
        const int nt = threadsFor(static_cast<long long>(nn) + 1);
#pragma omp parallel for schedule(dynamic, 16) num_threads(nt) if (nt > 1)
        for (int k = 0; k < n; k++) {
            const float *adj = graph->adjacency[k]->val;
            float *w = W.get() + static_cast<std::size_t>(k) * n;
            float *qrow = Q.get() + static_cast<std::size_t>(k) * n;
            for (int l = 0; l < n; l++) {
                const bool needW = adj[l] != 0.0f || k == l;
                // Either end being marked is enough, and the exponential is computed once for both
                // tables. Cells that are skipped stay zero.
                const bool needQ = mark[k] != 0 || mark[l] != 0;
                if (!needW && !needQ) continue;
                // Similarity falls from 1 at distance 0; a distance equal to nu gives e^-1, about
                // 0.37.
                const float e = static_cast<float>(std::exp(-dist(k, l) / nu));
                if (needW) w[l] = e;
                if (needQ) qrow[l] = e;
            }
        }
    }
    std::vector<double> N(static_cast<std::size_t>(n)), R(static_cast<std::size_t>(n));
    const bool objectQuery = graph->object_query != 0.0f;
    for (int i = 0; i < n; i++) {
        const float *adj = graph->adjacency[i]->val;
        const float *w = W.get() + static_cast<std::size_t>(i) * n;
        double num = 0.0, den = 0.0;
        for (int j = 0; j < n; j++) {
            if (adj[j] == 0.0f) continue;
            num += w[j] * (static_cast<double>(sal->val[j]) + 1e-9);
            den += w[j];
        }
        // The denominator is zero for a superpixel without neighbours, or when its weights
        // underflow to 0. The numerator is then zero too, so the mean becomes 0 instead of NaN.
        N[i] = num / (den == 0.0 ? 1e-9 : den);
        const float *qrow = Q.get() + static_cast<std::size_t>(i) * n;
        double r = 0.0;
        for (int j : marked) {
            // A marked superpixel would match itself with similarity 1 and hide how it relates to
            // the rest of the query.
            if (j == i) continue;
            if (objectQuery) r = std::max(r, static_cast<double>(qrow[j]));
            else r += qrow[j];
        }
        // For an object query, a higher similarity raises the score. Otherwise the summed
        // similarity lowers it: with nu = 0.04, a sum of 5 gives e^-0.2, about 0.82.
        R[i] = objectQuery ? r : std::exp(-nu * r);
    }
    double Nmax = 0.0, Nmin = DBL_MAX, Rmax = 0.0, Rmin = DBL_MAX;
    for (int i = 0; i < n; i++) {
        Nmax = std::max(Nmax, N[i]);
        Nmin = std::min(Nmin, N[i]);
        Rmax = std::max(Rmax, R[i]);
        Rmin = std::min(Rmin, R[i]);
    }
    SaliencyArrayPtr out(vekCreateSaliencyArray(n));
    for (int i = 0; i < n; i++) {
        const double Np = Nmax == Nmin ? 1.0 : (N[i] - Nmin) / (Nmax - Nmin);
        // With no marked superpixel the query term is the same everywhere and cannot be rescaled,
        // so the neighbour term is used alone.
        if (Rmin != Rmax) {
            double Rp = (R[i] - Rmin) / (Rmax - Rmin);
            // Since self-similarity was left out above, marked superpixels of an object query are
            // raised to the top of the range here.
            if (mark[i] != 0 && graph->object_query == 1.0f) Rp = 1.0;
            out->val[i] = static_cast<float>(qi * Rp + (1.0 - qi) * Np);
        } else {
            out->val[i] = static_cast<float>(Np);
        }
    }
    // Flat results fall back on the first prior.
    float flat = 0.0f;
    for (int i = 0; i < n; i++) {
        const float d = out->val[i] - 0.5f;
        // Mean squared distance from 0.5, weighted by voxel count; sizes are indexed by label,
        // hence i + 1. For values in 0..1 it is at most 0.25. A map of only 0.1 and 0.9 gives 0.16
        // and is kept, while 0.2 and 0.8 give 0.09 and trigger the fallback.
        flat += d * d * static_cast<float>(graph->superpixel_sizes->val[i + 1]);
    }
    flat /= static_cast<float>(sal->superpixel_labels->n);
    if (flat < 0.15f) {
        if (graph->nbpriors < 1 || graph->priors[0] == nullptr || graph->priors[0]->superpixel_labels == nullptr)
            vekError("The saliency graph has no prior to fall back on", fn);
        const vekSaliencyArray *p0 = graph->priors[0];
        // The prior may have been computed on a different labelling, so it is painted into an
        // image with its own labels and averaged again over the current superpixels.
        ImagePtr img(vekSaliencyImageFromArray(p0, p0->superpixel_labels));
        SaliencyArrayPtr avg(vekSaliencyPriorFromImage(sal->superpixel_labels, img.get()));
        for (int i = 0; i < n && i < avg->n; i++) out->val[i] = avg->val[i];
    }
    return out.release();
}

namespace {

// Shared body of the foreground and background maps. The query is set first because the
// dissimilarity reads it from the graph; the map is then averaged per superpixel, scored and
// normalised.
vekSaliencyArray *gbsMap(vekSaliencyGraph **graph, vekImage *superpixel_labels, const vekImage *saliency, int type,
                         float query_importance, float nu, const char *fn) {
    vekSaliencyGraph *g = requireGraph(graph, fn);
    requireImage(superpixel_labels, fn, "Label Image");
    requireImage(saliency, fn, "Saliency map");
    const auto sp = superpixelsOf(superpixel_labels, fn);
    // The 2 is a strip width and has no effect here, since the callers pass types 6 and 7.
    vekSetSaliencyQuery(superpixel_labels, g, type, 2, saliency);
    SaliencyArrayPtr sal(vekSaliencyPriorFromImage(superpixel_labels, saliency));
    SaliencyArrayPtr D(vekComputeSuperpixelGraphDissimilarityNew(g, sal.get(), query_importance, nu));
    sal.reset();
    minMaxNormalize(D->val, sp.count.get(), std::min<long>(D->n, sp.n));
    // The graph gets its own copy, so the caller can free the returned array without touching the
    // graph's current map.
    setSaliency(g, vekCopySaliencyArray(D.get()));
    return D.release();
}

} // namespace

vekSaliencyArray *vekGBSSingleForegroundMap(vekSaliencyGraph **graph, const vekMImage *, vekImage *superpixel_labels,
                                            const vekImage *saliency, float query_importance,
                                            float normalization_value) {
    return gbsMap(graph, superpixel_labels, saliency, 6, query_importance, normalization_value,
                  "vekGBSSingleForegroundMap");
}

vekSaliencyArray *vekGBSSingleBackgroundMap(vekSaliencyGraph **graph, const vekMImage *, vekImage *superpixel_labels,
                                            const vekImage *saliency, float query_importance,
                                            float normalization_value) {
    // The added 0.03 makes similarity fall off more slowly: with 0.01 passed in, a distance of
    // 0.04 gives e^-1 instead of e^-4.
    return gbsMap(graph, superpixel_labels, saliency, 7, query_importance, normalization_value + 0.03f,
                  "vekGBSSingleBackgroundMap");
}

// Fuses several maps by voting. In each pass a voxel gains or loses one vote per map, the votes
// are summed over A, and the same sum pushes all maps up or down at that voxel. The inputs are
// copied and stay unchanged. With zero iterations the result is just the rescaled sum of the maps.
vekImage *vekCuboidSaliencyIntegration(vekImage *const *maps, int nmaps, const vekAdjRel *A, int iterations,
                                       float lambda) {
    constexpr const char *fn = "vekCuboidSaliencyIntegration";
    requireArg(maps, "Maps", fn);
    if (nmaps < 1) vekError("Invalid number of maps %d", fn, nmaps);
    vek::detail::requireAdjRel(A, fn);
    for (int k = 0; k < nmaps; k++) {
        requireImage(maps[k], fn, "Saliency map");
        if (!vek::detail::sameDomain(maps[k], maps[0])) vekError("Images must have the same domain", fn);
    }
    const vekImage *dom = maps[0];
    const int n = dom->n;
    std::vector<ImagePtr> C;
    for (int k = 0; k < nmaps; k++) C.emplace_back(vekCopyImage(maps[k]));
    Buffer<int> s(allocArray<int>(std::max(n, 1), fn)), v(allocArray<int>(std::max(n, 1), fn));
    for (int it = 0; it < iterations; it++) {
        double tsum = 0.0;
        for (int k = 0; k < nmaps; k++) {
            const int T = vekOtsu(C[k].get()), M = vekMaximumValue(C[k].get());
            // When Otsu reaches the maximum, no voxel would lie strictly above it, so one less is
            // used.
            tsum += T < M ? T : M - 1;
        }
        // One threshold serves all maps: 100 and 120 average to 110.
        const float tau = static_cast<float>(tsum) / static_cast<float>(nmaps);
        const int nt = threadsFor(static_cast<long long>(n) * nmaps);
#pragma omp parallel for num_threads(nt) if (nt > 1)
        for (int p = 0; p < n; p++) {
            int sum = 0;
            // With three maps and two above tau, the voxel's vote is 1 + 1 - 1 = 1.
            for (int k = 0; k < nmaps; k++) sum += static_cast<float>(C[k]->val[p]) > tau ? 1 : -1;
            s[p] = sum;
        }
        // Votes are complete for the whole image before any map is changed, so the result does not
        // depend on voxel order or thread count.
        voteSums(dom, A, s.get(), v.get());
#pragma omp parallel for num_threads(nt) if (nt > 1)
        for (int p = 0; p < n; p++)
            for (int k = 0; k < nmaps; k++) C[k]->val[p] = logisticStep(C[k]->val[p], lambda, v[p], 1e-13);
    }
    ImagePtr out(vekCreateImageFromImage(dom));
    long long lo = LLONG_MAX, hi = LLONG_MIN;
    for (int p = 0; p < n; p++) {
        long long sum = 0;
        for (int k = 0; k < nmaps; k++) sum += C[k]->val[p];
        lo = std::min(lo, sum);
        hi = std::max(hi, sum);
    }
    const int nt = threadsFor(static_cast<long long>(n) * nmaps);
#pragma omp parallel for num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) {
        long long sum = 0;
        for (int k = 0; k < nmaps; k++) sum += C[k]->val[p];
        // A constant sum gives a black image and avoids dividing by zero. With lo = 100 and hi =
        // 500, a sum of 300 becomes 127.5 and is stored as 127.
        out->val[p] = hi == lo ? 0 : static_cast<int>(static_cast<float>(sum - lo) * 255.0f / static_cast<float>(hi - lo));
    }
    return out.release();
}

// Applies the same voting to the graph's priors and stores the outcome as its integrated prior. It
// differs in giving each map its own threshold and in taking the number of passes from the
// parameters. The priors are painted with the labels given here, so these must be the labelling
// the priors were made for.
void vekCuboidPriorIntegrationImplicit(vekSaliencyGraph **graph, const vekAdjRel *A, vekImage *superpixel_labels,
                                       const vekITSELFParameters *params) {
    constexpr const char *fn = "vekCuboidPriorIntegrationImplicit";
    vekSaliencyGraph *g = requireGraph(graph, fn);
    vek::detail::requireAdjRel(A, fn);
    requireImage(superpixel_labels, fn, "Label Image");
    requireArg(params, "Parameters", fn);
    if (g->nbpriors < 1) vekError("The saliency graph has no priors", fn);
    const vekImage *dom = superpixel_labels;
    const int n = dom->n, K = g->nbpriors;
    std::vector<ImagePtr> C;
    for (int k = 0; k < K; k++) C.emplace_back(vekSaliencyImageFromArray(g->priors[k], superpixel_labels));
    Buffer<int> s(allocArray<int>(std::max(n, 1), fn)), v(allocArray<int>(std::max(n, 1), fn));
    std::vector<int> T(static_cast<std::size_t>(K));
    for (int it = 0; it < params->integration_iteration; it++) {
        // Thresholds are taken again in each pass because the previous one changed the maps.
        for (int k = 0; k < K; k++) T[k] = vekOtsu(C[k].get());
        const int nt = threadsFor(static_cast<long long>(n) * K);
#pragma omp parallel for num_threads(nt) if (nt > 1)
        for (int p = 0; p < n; p++) {
            int sum = 0;
            for (int k = 0; k < K; k++) sum += C[k]->val[p] > T[k] ? 1 : -1;
            s[p] = sum;
        }
        voteSums(dom, A, s.get(), v.get());
#pragma omp parallel for num_threads(nt) if (nt > 1)
        for (int p = 0; p < n; p++)
            for (int k = 0; k < K; k++)
                C[k]->val[p] = logisticStep(C[k]->val[p], params->integration_lambda, v[p], 1e-8);
    }
    ImagePtr sum(vekCreateImageFromImage(dom));
    long long lo = LLONG_MAX, hi = LLONG_MIN;
    std::vector<long long> total(static_cast<std::size_t>(n));
    for (int p = 0; p < n; p++) {
        long long t = 0;
        for (int k = 0; k < K; k++) t += C[k]->val[p];
        total[p] = t;
        lo = std::min(lo, t);
        hi = std::max(hi, t);
    }
    // Done in long long, so multiplying by 255 before the division keeps precision without
    // overflowing.
    for (int p = 0; p < n; p++) sum->val[p] = hi == lo ? 0 : static_cast<int>((total[p] - lo) * 255 / (hi - lo));
    vekSaliencyArray *prior = vekSaliencyPriorFromImage(superpixel_labels, sum.get());
    // The old array is released only after its replacement has been computed.
    vekDestroySaliencyArray(&g->integrated_prior);
    g->integrated_prior = prior;
}

// Smooths the current map by letting a superpixel take the value of the marked superpixel nearest
// to it in colour. The graph must already hold a map, and without marked superpixels that map
// keeps its values.
void implicitSalientRegionSmoothing(vekSaliencyGraph **graph) {
    constexpr const char *fn = "implicitSalientRegionSmoothing";
    vekSaliencyGraph *g = requireGraph(graph, fn);
    requireSaliencyArray(g->saliency, fn);
    const int n = g->nsuperpixels;
    if (g->saliency->n < n) vekError("Saliency array holds %ld values for %d superpixels", fn, g->saliency->n, n);
    // S stays the unmodified input through all passes; only the copy O is written. It points into
    // the graph's map and is valid until setSaliency replaces that at the end.
    const float *S = g->saliency->val;
    SaliencyArrayPtr O(vekCopySaliencyArray(g->saliency));
    // vekCopySaliencyArray does not carry the label image over, and the dissimilarity needs it
    // when this map is passed on.
    O->superpixel_labels = g->saliency->superpixel_labels;
    std::vector<int> marked;
    if (g->query != nullptr)
        for (int i = 0; i < n; i++)
            if (g->query->val[i] != 0) marked.push_back(i);
    // The nearest marked superpixel in colour does not change between passes.
    std::vector<int> nearest(static_cast<std::size_t>(n), -1);
    for (int i = 0; i < n; i++) {
        double best = DBL_MAX;
        for (int j : marked) {
            if (j == i) continue;
            // Compares at most three colour bands, or fewer if the image has fewer.
            const int m = static_cast<int>(std::min<long>(3, g->color_features[i]->n));
            const double d = computeFeatureDistance(g->color_features[i]->val, g->color_features[j]->val, m);
            if (d < best) {
                best = d;
                nearest[i] = j;
            }
        }
    }
    for (int pass = 0; pass < 5; pass++) {
        for (int i = 0; i < n; i++) {
            // Written as a negation so that NaN is skipped as well. nearest is -1 when no other
            // superpixel is marked.
            if (!(S[i] > 0.05f) || nearest[i] < 0) continue;
            const int j = nearest[i];
            // The test reads S, so each pass selects the same superpixels; what changes is O,
            // which lets a value travel along a chain of nearest links. For values in 0..1 the
            // right side is at most 0.1, so only a neighbour close to 0.5 is refused: S[i] = 1
            // with S[j] = 0.45 compares 0.05 with 0.1 and copies nothing.
            if (std::fabs(0.5f - S[j]) > std::fabs(0.5f - S[i]) - 0.4f) O->val[i] = O->val[j];
        }
    }
    setSaliency(g, O.release());
}
