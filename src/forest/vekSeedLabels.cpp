// Seeds and the other carriers of labels: components, data-set samples and clusters; seeds joined
// by optimum paths, seed features, seeds drawn in colour, and components at the image frame.
#include "vekSeeds.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/detail/linked.hpp"
#include "core/detail/memory.hpp"
#include "dataset/detail/checks.hpp"
#include "forest/detail/engine.hpp"
#include "forest/detail/support.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/neighborhood.hpp"
#include "vekDialog.h"
#include "vekImageGradient.h"
#include "vekImageMath.h"
#include "vekMathMorph.h"

namespace vek::detail::forest {
namespace {

// The 8-neighbourhood (26 in volumes) of the frame and flat-zone floods.
AdjRelPtr fullRelation(const vekImage *img, float radius2D, float radius3D) {
    // The planar case is chosen by zsize < 2. Radii 1.45 and 1.74 lie just above the diagonal
    // distances sqrt(2), about 1.414, and sqrt(3), about 1.732, so diagonal voxels join in;
    // vekConnectObjectSeeds passes 1.0 and so gets just the 4 or 6 nearest neighbours.
    return AdjRelPtr(img->zsize < 2 ? vekCircular(radius2D) : vekSpheric(radius3D));
}

// Callers use labels as array indices (a row of F, an entry of the colour table), so this test has
// to run before those lookups. An empty set passes.
void checkLabels(const vekLabeledSet *seeds, const char *function) {
    for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next) {
        if (s->label < 0) vekError("Invalid label %d: labels must be >= 0", function, s->label);
    }
}

// ---- Connecting object seeds ----

// The flood of vekConnectObjectSeeds: voxels taken in increasing order of their own cost W (not a
// path's), never offered again once out of the queue. The first voxel of each object marker not
// yet reached adds its path back to the first seed, with the path's neighbours, as seeds of label 1.
struct ConnectPolicy : OffersUnsettled {
    static constexpr bool kRequeue = true;
    const int *W;
    // This must be the array the queue was created on: conquer writes the new value here and the
    // queue orders voxels by it.
    int *C;
    // The voxel each voxel was conquered from; -1 for the first object seed and for voxels not
    // conquered yet.
    int *P;
    // The marker of the object seed at each voxel, 0 elsewhere. The flag of marker 0 is set before
    // the flood starts, so ordinary voxels leave popped at once.
    const int *M;
    char *reached; // per marker, offset by the smallest one
    int lowest;
    const Neighborhood *nb;
    vekLabeledSet **L;
    // The offer to q is W[q] whichever neighbour makes it, so a later offer cannot be lower than
    // the first and the first predecessor stays.
    int cost(int, int q, int) const { return W[q]; }
    // Background seeds hold INT_MIN in C. No offer is below that, so paths go around them and
    // never through them.
    bool accepts(int, int q, int offered) const { return offered < C[q]; }
    void conquer(int p, int q, int offered) const {
        P[q] = p;
        C[q] = offered;
    }
    // Walks the predecessors back from p. With P[7] = 4, P[4] = 2 and P[2] = -1, voxels 7 and 4
    // are added with their neighbours and the walk stops at 2, the first seed, which is in the
    // list already. The flag set at the end limits each marker to one path.
    void popped(int p) const {
        const int marker = M[p];
        if (reached[marker - lowest]) return;
        for (int v = p; P[v] != -1; v = P[v]) {
            vekInsertLabeledSetMarkerAndHandicap(L, v, 1, marker, 0);
            nb->forEach(v, [&](int q) { vekInsertLabeledSetMarkerAndHandicap(L, q, 1, marker, 0); });
        }
        reached[marker - lowest] = 1;
    }
    void prefetch(int p, const Neighborhood &walk) const { walk.prefetchAround(p, C); }
};

// The cost landscape: the complement of the eroded closing of img's basins, closed from the
// background seeds (from the image border when there are none).
ImagePtr connectionCosts(const vekImage *img, const vekLabeledSet *seeds) {
    const AdjRelPtr A1 = fullRelation(img, 1.45f, 1.74f);
    ImagePtr basins(vekImageBasins(img, A1.get()));
    SetPtr background(vekLabeledSetToSet(seeds, 0));
    ImagePtr closed(vekCloseBasins(basins.get(), background.get(), nullptr));
    ImagePtr eroded(vekErode(closed.get(), A1.get(), nullptr));
    // The complement turns high values into low costs, so the flood, which takes low costs first,
    // prefers the high parts of the eroded image.
    return ImagePtr(vekComplement(eroded.get()));
}

// ---- Frame components ----

// Clears the components of non-zero voxels of bin (8- or 26-connected) that hold a voxel for which
// `seed(x, y, z)` is true.
template <typename Seed>
void clearComponents(vekImage *bin, Seed &&seed, const char *function) {
    // Writing 0 both erases a voxel and marks it visited. It happens before the push, so a voxel
    // is stacked at most once and the flood ends. Values other than 0 are not compared: touching
    // voxels of values 1 and 2 go together.
    const int xs = bin->xsize, ys = bin->ysize, zs = bin->zsize;
    int *val = bin->val;
    const AdjRelPtr A = fullRelation(bin, 1.4142135f, 1.7320508f);
    const Neighborhood nb = neighborhoodOf(A.get(), bin, function);
    IntStack stack(function);
    for (int z = 0, p = 0; z < zs; z++) {
        for (int y = 0; y < ys; y++) {
            for (int x = 0; x < xs; x++, p++) {
                if (val[p] == 0 || !seed(x, y, z)) continue;
                val[p] = 0;
                stack.push(p);
                while (!stack.empty()) {
                    const int u = stack.pop();
                    nb.forEach(u, [&](int q) {
                        if (val[q] == 0) return;
                        val[q] = 0;
                        stack.push(q);
                    });
                }
            }
        }
    }
}

void removeFrameComponents(vekImage *bin, const char *function) {
    const bool volume = bin->zsize >= 2;
    clearComponents(bin, [volume](int x, int y, int z) { return x == 0 || y == 0 || (volume && z == 0); }, function);
}

} // namespace
} // namespace vek::detail::forest

using namespace vek::detail;
using namespace vek::detail::forest;

extern "C" {

// Each seed gives its label to the connected zone of equal comp value around it, zone 0 included.
// When several seeds fall in one zone, the first in list order wins, because the later ones find
// their voxel already entered. Voxels of zones without a seed stay 0.
vekImage *vekLabelComponentsBySeeds(const vekImage *comp, const vekLabeledSet *seeds, bool incr) {
    constexpr const char *fn = "vekLabelComponentsBySeeds";
    requireImage(comp, fn, "Component Image");
    checkElements(seeds, comp->n, fn);
    forest::ImagePtr out(vekCreateImageFromImage(comp));
    const int n = comp->n;
    const int *cv = comp->val;
    int *ov = out->val;
    const forest::AdjRelPtr A = fullRelation(comp, 1.5f, 1.74f);
    const Neighborhood nb = neighborhoodOf(A.get(), comp, fn);
    // One first-in-first-out list of every voxel that entered it, shared by all seeds.
    Buffer<int> fifo(allocUninitializedArray<int>(static_cast<std::size_t>(n > 0 ? n : 1), fn));
    Buffer<char> entered(allocArray<char>(static_cast<std::size_t>(n > 0 ? n : 1), fn));
    // A voxel is marked when it is appended, so it enters once and n slots are enough. Head and
    // tail are never reset: once a zone is done they are equal, and the next seed continues from
    // there.
    int head = 0, tail = 0;
    for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next) {
        if (entered[s->elem]) continue;
        // With incr, label 0 is written as 1 and can be told from the 0 of unreached voxels.
        // wrapAdd keeps the sum defined for a label of INT_MAX.
        const int v = incr ? wrapAdd(s->label, 1) : s->label;
        const int zone = cv[s->elem];
        entered[s->elem] = 1;
        fifo[tail++] = s->elem;
        while (head < tail) {
            const int p = fifo[head++];
            ov[p] = v;
            nb.forEach(p, [&](int q) {
                if (entered[q] || cv[q] != zone) return;
                entered[q] = 1;
                fifo[tail++] = q;
            });
        }
    }
    return out.release();
}

// True labels start at 1 and seed labels at 0, so true label 2 becomes seed label 1 and samples
// with true label 0 or less give no seed. With comp, the voxels of a sample's region become seeds;
// without it, each labelled sample gives one seed at its id. The caller owns the list.
vekLabeledSet *vekDataSetToLabeledSeeds(const vekDataSet *Z, const vekImage *comp) {
    constexpr const char *fn = "vekDataSetToLabeledSeeds";
    requireRecord(Z, fn, "Dataset");
    requireImageOrNull(comp, fn, "Region Image");
    if (Z->ntrainsamples != Z->nsamples) vekError("It requires that a full training set", fn);
    if (Z->ref_data_type != VEK_REF_DATA_IMAGE && Z->ref_data_type != VEK_REF_DATA_FIMAGE &&
        Z->ref_data_type != VEK_REF_DATA_MIMAGE) {
        vekError("Reference data must be an vekImage, vekMImage or vekFImage", fn);
    }
    if (Z->nclasses <= 0) vekError("There are no labeled seeds", fn);
    vekLabeledSet *head = nullptr;
    if (comp != nullptr) {
        for (int p = 0; p < comp->n; p++) {
            // Region r belongs to sample r - 1: voxels of value 3 take the true label of
            // sample[2]. Values below 1 are background. A region with no sample ends the call,
            // after the partial list is destroyed.
            const int r = comp->val[p];
            if (r < 1) continue;
            if (r > Z->nsamples) {
                vekDestroyLabeledSet(&head);
                vekError("Region %d names no sample of the %d", fn, r, Z->nsamples);
            }
            const int t = Z->sample[r - 1].truelabel;
            if (t > 0) vekInsertLabeledSet(&head, p, t - 1);
        }
        return head;
    }
    for (int i = 0; i < Z->nsamples; i++) {
        const int t = Z->sample[i].truelabel;
        if (t > 0) vekInsertLabeledSet(&head, Z->sample[i].id, t - 1);
    }
    return head;
}

// Returns a new list: a copy of the seeds with handicap 0, plus, for each object marker the flood
// reaches, a path of label 1 back to the first object seed. The input list is not changed. The
// copy must be complete before the flood, which pushes onto the same list.
vekLabeledSet *vekConnectObjectSeeds(const vekImage *img, const vekLabeledSet *seeds) {
    constexpr const char *fn = "vekConnectObjectSeeds";
    requireImage(img, fn);
    checkElements(seeds, img->n, fn);
    if (vekNumberOfLabels(seeds) > 2) vekWarning("Function only works for binary image", fn);
    const int n = img->n;
    const forest::ImagePtr W = connectionCosts(img, seeds);
    Buffer<int> P(allocUninitializedArray<int>(static_cast<std::size_t>(n > 0 ? n : 1), fn));
    Buffer<int> C(allocUninitializedArray<int>(static_cast<std::size_t>(n > 0 ? n : 1), fn));
    Buffer<int> M(allocArray<int>(static_cast<std::size_t>(n > 0 ? n : 1), fn));
    std::fill_n(P.get(), n, -1);
    std::fill_n(C.get(), n, INT_MAX);
    const QueueSizing sizing = sizedFor(bucketsAbove(n > 0 ? vekMaximumValue(W.get()) : 0, 1));
    OwnedQueue Q(vekCreateGQueue(sizing.buckets, n, C.get()));
    GQueueOps queue(&Q.Q, C.get(), sizing.ordered);

    // Markers index the reached flags from the smallest one (markers may be negative).
    int lowest = 0, highest = 0;
    // Both bounds start at 0, so marker 0 has a flag too. Markers -2 and 3 give 6 flags, with
    // marker -2 at index 0, marker 0 at index 2 and marker 3 at index 5.
    for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next) {
        if (s->label == 0) continue;
        lowest = std::min(lowest, s->marker);
        highest = std::max(highest, s->marker);
    }
    Buffer<char> reached(
        allocArray<char>(static_cast<std::size_t>(std::int64_t{highest} - lowest + 1), fn));
    // Voxels without an object seed have marker 0 in M; setting its flag keeps them from adding
    // paths. An object seed whose marker is 0 therefore adds none either.
    reached[0 - lowest] = 1;
    vekLabeledSet *L = nullptr;
    bool first = true;
    for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next) {
        const int e = s->elem;
        // A background seed becomes a barrier. If its voxel is already queued as the first object
        // seed, it must come out before C changes, since the queue files it under the old value.
        if (s->label == 0) {
            // Also on the first object seed's voxel: a queued value never changes under the queue.
            if (queue.color(e) == VEK_GRAY) queue.takeOut(e);
            C[e] = INT_MIN;
        } else {
            M[e] = s->marker;
            // Just the first object seed in list order enters the queue, so the flood has a single
            // root. The other object seeds are targets, recorded in M.
            if (first) {
                first = false;
                reached[s->marker - lowest] = 1;
                C[e] = 0;
                queue.insert(e, 0);
            }
        }
        vekInsertLabeledSetMarkerAndHandicap(&L, e, s->label, s->marker, 0);
    }
    const forest::AdjRelPtr A2 = fullRelation(img, 1.0f, 1.0f);
    const Neighborhood nb = neighborhoodOf(A2.get(), img, fn);
    ConnectPolicy policy{{}, W->val, C.get(), P.get(), M.get(), reached.get(), lowest, &nb, &L};
    propagate(queue, nb, policy);
    return L;
}

vekLabeledSet *vekPropagateSeedsToCluster(const vekDataSet *Z, int truelabel, float purity) {
    constexpr const char *fn = "vekPropagateSeedsToCluster";
    requireRecord(Z, fn, "Dataset");
    const int ngroups = std::max(Z->ngroups, 0);
    for (int i = 0; i < Z->nsamples; i++) {
        const int g = Z->sample[i].group;
        if (g < 0 || g > ngroups) vekError("Invalid group %d of sample %d: outside [0, %d]", fn, g, i, ngroups);
    }
    // Groups run from 0 to ngroups inclusive, hence the extra entry. The check above must come
    // first because the group is used as an index.
    std::vector<long> size(static_cast<std::size_t>(ngroups) + 1, 0), hits(static_cast<std::size_t>(ngroups) + 1, 0);
    for (int i = 0; i < Z->nsamples; i++) {
        size[Z->sample[i].group]++;
        if (Z->sample[i].truelabel == truelabel) hits[Z->sample[i].group]++;
    }
    vekLabeledSet *S = nullptr;
    for (int i = 0; i < Z->nsamples; i++) {
        const int g = Z->sample[i].group;
        // size[g] is at least 1 here, since sample i itself was counted in it.
        const float share = static_cast<float>(hits[g]) / static_cast<float>(size[g]);
        if (share > purity) vekInsertLabeledSet(&S, Z->sample[i].id, wrapSub(truelabel, 1));
    }
    return S;
}

// Keeps seeds by how strongly their label dominates their group. With 4 seeds in group 2, 3 of
// label 1 and 1 of label 0, the shares are 0.75 and 0.25; for label 1 and threshold 0.3 the first
// three stay (0.75 >= 0.7) and the last is dropped (0.25 is not above 0.3).
vekLabeledSet *vekSelectSeedsForEnhancement(const vekLabeledSet *seeds, const vekImage *groups, int label,
                                            float threshold) {
    constexpr const char *fn = "vekSelectSeedsForEnhancement";
    requireImage(groups, fn, "Group Image");
    checkElements(seeds, groups->n, fn);
    checkLabels(seeds, fn);
    int rows = 0, cols = 0;
    for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next) {
        const int g = groups->val[s->elem];
        if (g < 0) vekError("Invalid group %d: groups must be >= 0", fn, g);
        rows = std::max(rows, s->label + 1);
        cols = std::max(cols, g + 1);
    }
    if (seeds == nullptr) return nullptr;
    // Label l, group g: F[l * cols + g], the seeds of l in g, then (g >= 1) their share of g's seeds.
    Buffer<float> F(allocArray<float>(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols), fn));
    Buffer<int> count(allocArray<int>(static_cast<std::size_t>(cols), fn));
    for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next) {
        const int g = groups->val[s->elem];
        F[static_cast<std::size_t>(s->label) * cols + g] += 1.0f;
        count[g]++;
    }
    // Group 0 is not divided, so its entries stay plain counts of at least 1 for a label present
    // there, and its seeds pass the final test for a threshold below 1.
    for (int g = 1; g < cols; g++) {
        if (count[g] == 0) continue;
        for (int l = 0; l < rows; l++) F[static_cast<std::size_t>(l) * cols + g] /= static_cast<float>(count[g]);
    }
    vekLabeledSet *S = nullptr;
    for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next) {
        const float f = F[static_cast<std::size_t>(s->label) * cols + groups->val[s->elem]];
        if ((s->label == label && f >= 1.0f - threshold) || f > threshold) vekInsertLabeledSet(&S, s->elem, s->label);
    }
    return S;
}

// Returns one row per chosen seed and one column per band; a negative label chooses all seeds. The
// matrix is created with columns first, then rows.
vekDoubleMatrix *vekSeedsFeatures(const vekLabeledSet *seeds, const vekMImage *mimg, int label) {
    constexpr const char *fn = "vekSeedsFeatures";
    requireMImage(mimg, fn);
    checkElements(seeds, static_cast<int>(mimg->n), fn);
    std::vector<int> chosen;
    for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next) {
        if (label < 0 || s->label == label) chosen.push_back(s->elem);
    }
    const int m = static_cast<int>(mimg->m);
    vekDoubleMatrix *out = vekCreateDoubleMatrix(m, static_cast<int>(chosen.size()));
    // The rows follow a copy of the set, which lists the seeds in reverse.
    for (std::size_t k = 0; k < chosen.size(); k++) {
        const float *v = mimg->val[chosen[chosen.size() - 1 - k]];
        double *row = out->val + out->tbrow[k];
        for (int b = 0; b < m; b++) row[b] = v[b];
    }
    return out;
}

// Resizes data and label so that row k and label k describe the k-th superpixel, in increasing
// order, that holds a seed. Seeds in superpixels 2 and 5 give rows 0 and 1, so a row number is not
// a superpixel number.
void vekSeedsSuperpixelBins(const vekLabeledSet *seeds, const vekMImage *mimg, const vekImage *superpixel,
                            vekDoubleMatrix *data, vekIntArray *label) {
    constexpr const char *fn = "vekSeedsSuperpixelBins";
    requireMImage(mimg, fn);
    requireImage(superpixel, fn, "Superpixel Image");
    requireSameDomain(mimg, superpixel, fn);
    requireMatrix(data, fn, "Data Matrix");
    requireValues(label, fn, "Label Array");
    checkElements(seeds, superpixel->n, fn);
    int K = 0;
    for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next) {
        const int sp = superpixel->val[s->elem];
        if (sp < 0) vekError("Invalid superpixel %d: superpixels must be >= 0", fn, sp);
        K = std::max(K, sp + 1);
    }
    const int m = static_cast<int>(mimg->m);
    Buffer<double> sum(allocArray<double>(static_cast<std::size_t>(K) * m + 1, fn));
    Buffer<long> count(allocArray<long>(static_cast<std::size_t>(K) + 1, fn));
    Buffer<long> tally(allocArray<long>(static_cast<std::size_t>(K) + 1, fn));
    for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next) {
        const int sp = superpixel->val[s->elem];
        const float *v = mimg->val[s->elem];
        for (int b = 0; b < m; b++) sum[static_cast<std::size_t>(sp) * m + b] += v[b];
        count[sp] += m;
        tally[sp] += s->label >= 1 ? m : -m;
    }
    int rows = 0;
    for (int sp = 0; sp < K; sp++) rows += count[sp] > 0;
    // The array may move, so pointers the caller kept to the old label->val are no longer valid.
    // The new pointer is stored only once it is known not to be null.
    auto *values = static_cast<int *>(std::realloc(label->val, sizeof(int) * static_cast<std::size_t>(rows > 0 ? rows : 1)));
    if (values == nullptr) vekError("Cannot allocate memory space", fn);
    label->val = values;
    label->n = rows;
    vekReallocDoubleMatrix(data, m, rows);
    for (int sp = 0, k = 0; sp < K; sp++) {
        if (count[sp] == 0) continue;
        double *row = data->val + data->tbrow[k];
        for (int b = 0; b < m; b++) row[b] = sum[static_cast<std::size_t>(sp) * m + b] / static_cast<double>(count[sp]);
        label->val[k] = tally[sp] > 0 ? 1 : 0;
        k++;
    }
}

// Paints the voxels that A reaches from each seed, the seed included, on a copy of image. Seeds
// are drawn in list order, so where two dilations overlap the later seed's colour stays.
vekImage *vekDrawDilatedSeeds(const vekImage *image, const vekLabeledSet *seeds, const vekAdjRel *A,
                              const vekColorTable *ctb_rgb) {
    constexpr const char *fn = "vekDrawDilatedSeeds";
    requireImage(image, fn);
    requireAdjRel(A, fn);
    requireColorTable(ctb_rgb, fn);
    checkElements(seeds, image->n, fn);
    checkLabels(seeds, fn);
    // The label is a direct index into the table, so counting labels is not enough: a single seed
    // of label 5 needs at least 6 colours.
    bool beyond = vekNumberOfLabels(seeds) > ctb_rgb->ncolors;
    for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next) beyond = beyond || s->label >= ctb_rgb->ncolors;
    if (beyond) vekError("Number of labels is greater than color table size", fn);
    forest::ImagePtr out(vekCopyImage(image));
    // Colour goes onto a grey image's copy over neutral chroma.
    if (!vekIsColorImage(out.get())) {
        vekSetCbCr(out.get(), neutralChroma(vekImageDepth(out.get())));
    }
    const Neighborhood nb = neighborhoodOf(A, out.get(), fn, Origin::kVisit);
    int *val = out->val;
    // Read after the grey case above has set the chroma, since that step may change these
    // pointers.
    unsigned short *Cb = out->Cb, *Cr = out->Cr;
    for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next) {
        const vekColor c = ctb_rgb->color[s->label];
        nb.forEach(s->elem, [&](int q) {
            val[q] = c.val[0];
            Cb[q] = static_cast<unsigned short>(c.val[1]);
            Cr[q] = static_cast<unsigned short>(c.val[2]);
        });
    }
    return out.release();
}

void vekRemoveFrameCompInPlace(vekImage *bin) {
    constexpr const char *fn = "vekRemoveFrameCompInPlace";
    requireImage(bin, fn);
    removeFrameComponents(bin, fn);
}

vekImage *vekRemoveFrameComp(const vekImage *bin) {
    constexpr const char *fn = "vekRemoveFrameComp";
    requireImage(bin, fn);
    forest::ImagePtr out(vekCopyImage(bin));
    removeFrameComponents(out.get(), fn);
    return out.release();
}

// Removes whole components that have at least one voxel within the given distance of a face. One
// pass marks the labels, a second copies the voxels of unmarked ones. A negative frame_dz leaves z
// out; in a planar image a frame_dz of 0 or more marks every component, because z is 0 throughout.
vekImage *vekRemoveCompNearFrame(const vekImage *bin, int frame_dx, int frame_dy, int frame_dz) {
    constexpr const char *fn = "vekRemoveCompNearFrame";
    requireImage(bin, fn);
    forest::ImagePtr labels(vekFastLabelComp(bin, nullptr));
    const int n = bin->n;
    int max = 0;
    for (int p = 0; p < n; p++) max = std::max(max, labels->val[p]);
    Buffer<char> marked(allocArray<char>(static_cast<std::size_t>(max) + 1, fn));
    const std::int64_t xs = bin->xsize, ys = bin->ysize, zs = bin->zsize;
    // With size 10 and d = 2, this holds for 0 to 2 and 7 to 9. With d = -1 it holds for no
    // coordinate. The 64-bit operands keep size - 1 - d from overflowing for extreme distances.
    const auto near = [&](std::int64_t v, std::int64_t size, std::int64_t d) { return v <= d || v >= size - 1 - d; };
    for (int z = 0, p = 0; z < zs; z++) {
        for (int y = 0; y < ys; y++) {
            for (int x = 0; x < xs; x++, p++) {
                const int l = labels->val[p];
                if (l == 0 || marked[l]) continue;
                if (near(x, xs, frame_dx) || near(y, ys, frame_dy) || (frame_dz >= 0 && near(z, zs, frame_dz))) {
                    marked[l] = 1;
                }
            }
        }
    }
    forest::ImagePtr out(newImageLike(bin));
    for (int p = 0; p < n; p++) out->val[p] = marked[labels->val[p]] ? 0 : bin->val[p];
    return out.release();
}

} // extern "C"
