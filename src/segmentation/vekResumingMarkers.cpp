// Segmentation resuming, the pieces the drivers share: the stop criteria, the error components and
// their order by area, the candidate border seeds, the marker voxels around a candidate and the
// bookkeeping of the seed and marker-identifier images.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "core/detail/ctext.hpp"
#include "core/detail/linked.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/records.hpp"
#include "forest/detail/support.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/neighborhood.hpp"
#include "segmentation/detail/resuming.hpp"
#include "vekDialog.h"
#include "vekMarkers.h"
#include "vekRepresentation.h"
#include "vekSegmentationResuming.h"
#include "vekSimilarity.h"
#include "vekSort.h"
#include "vekTypedArrays.h"

namespace {

using namespace vek::detail;
using forest::AdjRelPtr;
using forest::ImagePtr;
using resuming::Scan;

// An image that shares gt's domain.
void requireLike(const vekImage *img, const vekImage *gt, const char *fn, const char *what) {
    // Runs before the domain comparison, which needs a checked img. The callers check gt first for
    // the same reason.
    requireImage(img, fn, what);
    requireSameDomain(img, gt, fn);
}

// The entry checks of the seed selections around a marker centre (mkid_img may be null).
void requireSeedSelection(vekVoxel centre, const vekImage *gt, const vekImage *dist, const vekImage *root,
                          const vekImage *errcomp, const vekImage *seed_img, const vekImage *mkid_img,
                          const char *fn) {
    requireImage(gt, fn, "Ground truth");
    requireLike(dist, gt, fn, "Distance image");
    requireLike(root, gt, fn, "Root image");
    requireLike(errcomp, gt, fn, "Error components");
    requireLike(seed_img, gt, fn, "Seed image");
    if (mkid_img != nullptr) requireLike(mkid_img, gt, fn, "Marker-identifier image");
    // Last, because the test reads gt's domain. The selection turns the centre into an index and
    // reads gt and errcomp there without checking it again.
    if (!vekValidVoxel(gt, centre)) vekError("Marker centre outside the image domain", fn);
}

// The single-precision Euclidean distance between two voxels.
float distanceOf(vekVoxel a, vekVoxel b) {
    // The coordinates are subtracted as integers and only then converted. Every radius test in
    // this file goes through this function, so a voxel exactly on a limit is judged with the same
    // rounding everywhere: offsets 3 and 4 give 5, which is within a radius of 5.
    const auto dx = static_cast<float>(a.x - b.x), dy = static_cast<float>(a.y - b.y), dz = static_cast<float>(a.z - b.z);
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// The count of each value 0..max of an image (negative values uncounted).
std::vector<long long> histogramOf(const vekImage *img) {
    // The table has at least one entry, so index 0 exists even when the image holds only negative
    // values. Callers may index it with any non-negative value of the same image.
    std::vector<long long> count(static_cast<std::size_t>(std::max(vekMaximumValue(img), 0)) + 1, 0);
    for (int p = 0; p < img->n; p++) {
        if (img->val[p] >= 0) count[static_cast<std::size_t>(img->val[p])]++;
    }
    return count;
}

// A relation of radius 1 (4- or 6-neighbourhood) or of the diagonal (8- or 26-) for gt's depth.
vekAdjRel *unitRelation(const vekImage *img) { return img->zsize == 1 ? vekCircular(1.0f) : vekSpheric(1.0f); }
// The radius 1.5 lies between the planar diagonal, about 1.41, and the next offset, 2, so exactly
// the 8 neighbours are taken. In a volume the farthest corner is the square root of 3 away, hence
// 26 neighbours.
vekAdjRel *diagonalRelation(const vekImage *img) {
    return img->zsize == 1 ? vekCircular(1.5f) : vekSpheric(std::sqrt(3.0f));
}

// The stop criteria's per-label scores of labels 1 to L, L the largest gt value (none when L < 1).
template <typename Score>
DblArrayPtr perLabel(vekImage *label, vekImage *gt, Score score, const char *fn) {
    requireImage(label, fn, "Label image");
    requireLike(gt, label, fn, "Ground truth");
    const int L = vekMaximumValue(gt);
    // A null result means there is no object label to score. The two callers skip their loops and
    // compare the threshold with their starting extreme.
    if (L < 1) return nullptr;
    return DblArrayPtr(score(label, gt, L));
}

// Removes from a list of voxels those of label `label` within radius of the centre.
template <typename List, typename Voxel, typename Label>
void removeWithin(List &list, vekVoxel centre, int label, const vekImage *ref, double radius, Voxel voxel, Label lab) {
    // The survivors keep their relative order. The placement step relies on this, because its
    // candidates stand in turn order and the front one is the next centre. The limit is inclusive,
    // and an element of another label stays however close it is.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const auto &e) {
                                  return lab(e) == label &&
                                         static_cast<double>(distanceOf(vekGetVoxelCoord(ref, voxel(e)), centre)) <= radius;
                              }),
               list.end());
}

// One placement step of both marker variants (mkid_img may be null).
int markersFromMisclassifiedComponents(vekImage *seed_img, vekImage *mkid_img, vekLabeledSet **border_seeds,
                                       vekImage *gt, vekImage *label, vekImage *dist, double max_marker_length,
                                       double min_safe_distance_to_border, vekImage *root, int nseeds_per_label,
                                       vekAdjRel *A, bool axes_only, const char *fn) {
    requireImage(gt, fn, "Ground truth");
    requireLike(seed_img, gt, fn, "Seed image");
    if (mkid_img != nullptr) requireLike(mkid_img, gt, fn, "Marker-identifier image");
    if (label != nullptr) requireLike(label, gt, fn, "Label image");
    requireLike(dist, gt, fn, "Distance image");
    requireLike(root, gt, fn, "Root image");
    requireAdjRel(A, fn);
    requireArg(border_seeds, "Border seeds", fn);
    // The elements of the list index gt, label and the error components directly below, so they
    // are checked once here.
    checkElements(*border_seeds, gt->n, fn);
    const int L = vekMaximumValue(gt);
    // With only negative ground-truth values there is no label to serve. From here on L is at
    // least 0 and equals the bound used by the function that builds the component lists, so
    // components has entries 0 to L.
    if (L < 0) return 0;
    const ImagePtr errcomp(vekRelabelSegmentationErrorComponents(gt, label, A));
    vekSet **components = vekErrorComponentsPerSegmentationLabelSortedByArea(gt, errcomp.get());
    const int N = std::max(vekMaximumValue(errcomp.get()), 0);
    const int *g = gt->val, *e = errcomp->val;
    // The misclassified border seeds of each error component, in border-seed order.
    std::vector<std::vector<int>> ofComponent(static_cast<std::size_t>(N) + 1);
    // Seeds are grouped by component in one pass over the border list, so the order the caller
    // gave them, for instance by median, survives inside each group. Without a label image every
    // seed counts as misclassified.
    for (const vekLabeledSet *s = *border_seeds; s != nullptr; s = s->next) {
        const int p = s->elem;
        if (label != nullptr && g[p] == label->val[p]) continue;
        // Values below 1 are not components, so entry 0 of the table stays empty.
        if (e[p] >= 1) ofComponent[static_cast<std::size_t>(e[p])].push_back(p);
    }
    const auto gtOf = [g](int p) { return g[p]; };
    const auto self = [](int p) { return p; };
    int count = 0;
    for (int l = 0; l <= L; l++) {
        // The candidates, taken in turns over the label's components, largest first.
        std::vector<std::vector<int> *> lists;
        // The component list is already sorted with the largest first, so the position in lists is
        // also the priority within a turn. The entries are pointers into ofComponent, which must
        // not be resized while they are in use.
        for (const vekSet *c = components[l]; c != nullptr; c = c->next) {
            if (c->elem >= 1 && c->elem <= N) lists.push_back(&ofComponent[static_cast<std::size_t>(c->elem)]);
        }
        std::vector<int> candidates;
        std::vector<std::size_t> next(lists.size(), 0);
        // One round takes one seed from each component that still has some, and the loop ends
        // after a round that takes none. Components with seeds a1, a2, a3 and b1 give a1, b1, a2,
        // a3, so a large component cannot use up the label's quota before a smaller one has had a
        // turn.
        for (bool more = true; more;) {
            more = false;
            for (std::size_t i = 0; i < lists.size(); i++) {
                if (next[i] < lists[i]->size()) {
                    candidates.push_back((*lists[i])[next[i]++]);
                    more = true;
                }
            }
        }
        // The quota counts markers for this label in this call, and a quota of 0 or less places
        // none. The front candidate is read again each time, because the removal at the end of the
        // loop changes which one it is.
        for (int attempts = 0; !candidates.empty() && attempts < nseeds_per_label; attempts++) {
            const vekVoxel centre = vekGetVoxelCoord(gt, candidates.front());
            // The identifier is count + 1, and count grows only after success, so the identifiers
            // run 1, 2, 3 without gaps across all labels of the call. A failed attempt has written
            // nothing, so its number can be given to the next marker.
            const int marked = resuming::selectSeedsBasedOnEDT(centre, gt, dist, root, errcomp.get(), max_marker_length,
                                                               min_safe_distance_to_border, seed_img, mkid_img,
                                                               count + 1, axes_only, Scan::kBox);
            // A centre that marks no voxel ends this label's turn. The list has not changed at
            // this point, so another attempt would take the same front candidate and fail again.
            if (marked == 0) break;
            count++;
            // The clearing radius is the whole marker length, while a marker reaches only half of
            // it. With a length of 10, later centres of this label lie more than 10 away and each
            // marker reaches 5, so their markers cannot overlap.
            vekRemoveSeedsWithinRadius(border_seeds, centre, l, gt, max_marker_length);
            // The local candidates mirror the removal from the border list. The border list is
            // matched on the label stored in the seed, the candidates on the ground-truth value at
            // the voxel.
            removeWithin(candidates, centre, l, gt, max_marker_length, self, gtOf);
        }
    }
    // The array and its sets belong to this function: each set is destroyed first, then the array
    // that holds the heads.
    for (int l = 0; l <= L; l++) vekDestroySet(&components[l]);
    std::free(components);
    return count;
}

} // namespace

namespace vek::detail::resuming {

// Marks the free voxels around a centre that belong to the centre's label and error component, and
// returns how many it marked. It checks no argument: the images must share gt's domain and the
// centre must lie inside it, which both callers ensure. A result of 0 means that neither image was
// changed.
int selectSeedsBasedOnEDT(vekVoxel centre, vekImage *gt, vekImage *dist, vekImage *root, vekImage *errcomp,
                          double max_marker_length, double min_safe_distance_to_border, vekImage *seed_img,
                          vekImage *mkid_img, int marker_id, bool axes_only, Scan scan) {
    const int *g = gt->val, *d = dist->val, *r = root->val, *e = errcomp->val;
    int *seed = seed_img->val, *mkid = mkid_img != nullptr ? mkid_img->val : nullptr;
    const int c = vekGetVoxelIndex(gt, centre);
    const int label = g[c], component = e[c], n = gt->n;
    // The marker length is a diameter. A length of 10 gives a reach of 5, so a voxel offset by 3
    // and 4 is taken and one offset by 4 and 4, about 5.66 away, is not.
    const double reach = 0.5 * max_marker_length;
    int marked = 0;
    markerScan(gt, centre, reach, axes_only, scan, [&](int q) {
        // INT_MAX needs its own test because it would pass any lower bound. The distance is
        // compared as stored, with no square root taken, so the bound must be in the image's own
        // unit. A seed value other than -1 is taken, which keeps a later marker from overwriting
        // an earlier one.
        if (d[q] == INT_MAX || !(static_cast<double>(d[q]) >= min_safe_distance_to_border) || seed[q] != -1) return;
        const int rq = r[q];
        // Membership is decided at the voxel's root, not at the voxel itself. The range test comes
        // first because the root is then used as an index, and a negative root means there is none
        // to compare.
        if (rq < 0 || rq >= n || g[rq] != label || e[rq] != component) return;
        // The scan is given the reach too, but this test is what makes the limit Euclidean and
        // inclusive.
        if (!(static_cast<double>(distanceOf(vekGetVoxelCoord(gt, q), centre)) <= reach)) return;
        // The seed gets the ground-truth value of the voxel itself, not that of the centre or of
        // the root.
        seed[q] = g[q];
        if (mkid != nullptr) mkid[q] = marker_id;
        marked++;
    });
    return marked;
}

} // namespace vek::detail::resuming

bool vekStopLabelReconstructionByDice(vekImage *label, vekImage *gt, double threshold) {
    const DblArrayPtr dice = perLabel(label, gt, vekDiceSimilarityMultiLabel, "vekStopLabelReconstructionByDice");
    double least = DBL_MAX;
    // Scores start at index 1, as entry 0 is not a label score.
    for (long l = 1; dice != nullptr && l < static_cast<long>(dice->n); l++) {
        printC(stderr, "Dice for label %02ld: %lf\n", l, dice->val[l]);
        least = std::min(least, dice->val[l]);
    }
    printC(stderr, "Min dice: %lf\n", least);
    return least >= threshold;
}

// The mirror of the Dice test: a smaller value is better here, so the largest score is the one
// that must not exceed the threshold. With no object label the maximum stays at -FLT_MAX and any
// ordinary threshold is met.
bool vekStopLabelReconstructionByASSD(vekImage *label, vekImage *gt, double threshold) {
    const DblArrayPtr assd = perLabel(label, gt, vekASSDMultiLabel, "vekStopLabelReconstructionByASSD");
    float largest = -FLT_MAX;
    for (long l = 1; assd != nullptr && l < static_cast<long>(assd->n); l++) {
        printC(stderr, "ASSD for label %02ld: %lf\n", l, assd->val[l]);
        if (assd->val[l] > static_cast<double>(largest)) largest = static_cast<float>(assd->val[l]);
    }
    printC(stderr, "Max ASSD: %lf\n", static_cast<double>(largest));
    return threshold >= static_cast<double>(largest);
}

// This test and the next take the iteration, the seed count and the threshold in the same
// positions, and each ignores the count it does not use. The limit is inclusive: a threshold of 5
// stops at iteration 5.
bool vekStopLabelReconstructionByNumInterations(int iteration, int, int threshold) { return iteration >= threshold; }

bool vekStopLabelReconstructionByNumSeeds(int, int nseeds, int threshold) { return nseeds >= threshold; }

// Returns an array with one list per label from 0 to the largest ground-truth value, each holding
// component values with the largest area first. A label without components has a null list. The
// caller destroys every list and then frees the array.
vekSet **vekErrorComponentsPerSegmentationLabelSortedByArea(vekImage *gt, vekImage *errcomp) {
    constexpr const char *fn = "vekErrorComponentsPerSegmentationLabelSortedByArea";
    requireImage(gt, fn, "Ground truth");
    requireLike(errcomp, gt, fn, "Error components");
    const int L = std::max(vekMaximumValue(gt), 0);
    const std::vector<long long> area = histogramOf(errcomp);
    std::vector<char> met(area.size(), 0);
    std::vector<std::vector<int>> found(static_cast<std::size_t>(L) + 1);
    for (int p = 0; p < gt->n; p++) {
        const int c = errcomp->val[p], l = gt->val[p];
        // A component is filed once, under the ground-truth label of its first voxel in index
        // order. If that label is negative the component is still marked as met and ends up in no
        // list.
        if (c < 1 || met[static_cast<std::size_t>(c)]) continue;
        met[static_cast<std::size_t>(c)] = 1;
        if (l >= 0 && l <= L) found[static_cast<std::size_t>(l)].push_back(c);
    }
    auto **lists = allocArray<vekSet *>(static_cast<std::size_t>(L) + 1, fn);
    for (int l = 0; l <= L; l++) {
        std::vector<int> &comps = found[static_cast<std::size_t>(l)];
        const int k = static_cast<int>(comps.size());
        std::vector<int> key(comps.size());
        for (int i = 0; i < k; i++) {
            // The sort takes int keys, so the wider count is clamped before the conversion.
            key[static_cast<std::size_t>(i)] =
                static_cast<int>(std::min<long long>(area[static_cast<std::size_t>(comps[static_cast<std::size_t>(i)])], INT_MAX));
        }
        // Areas 5, 2 and 9 of components 1, 2 and 3 sort to 2, 1, 3, and the pushes below turn
        // that into the list 3, 1, 2.
        if (k > 1) vekQuickSort(key.data(), comps.data(), 0, k - 1, VEK_INCREASING);
        // Pushed at the head one by one: the largest comes first.
        for (int c : comps) vekInsertSet(&lists[l], c);
    }
    return lists;
}

// Returns a new list and leaves the input untouched, so the caller holds both. Label, marker and
// handicap travel with each seed.
vekLabeledSet *vekSortSeedsByErrorComponentArea(vekLabeledSet *seeds, vekImage *label, vekImage *gt, vekAdjRel *A) {
    constexpr const char *fn = "vekSortSeedsByErrorComponentArea";
    requireImage(gt, fn, "Ground truth");
    if (label != nullptr) requireLike(label, gt, fn, "Label image");
    requireAdjRel(A, fn);
    checkElements(seeds, gt->n, fn);
    std::fprintf(stderr, "Sorting seeds by error component area\n");
    if (seeds == nullptr) return nullptr;
    const ImagePtr errcomp(vekRelabelSegmentationErrorComponents(gt, label, A));
    const std::vector<long long> area = histogramOf(errcomp.get());
    std::vector<const vekLabeledSet *> node;
    for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next) node.push_back(s);
    const int k = static_cast<int>(node.size());
    std::vector<int> key(node.size()), index(node.size());
    for (int i = 0; i < k; i++) {
        const int c = errcomp->val[node[static_cast<std::size_t>(i)]->elem];
        // A negative component value has no entry in the histogram, so such a seed gets key 0.
        key[static_cast<std::size_t>(i)] = c >= 0 ? static_cast<int>(std::min<long long>(area[static_cast<std::size_t>(c)], INT_MAX)) : 0;
        index[static_cast<std::size_t>(i)] = i;
    }
    // Positions are sorted instead of nodes: index follows its key, and afterwards leads back to
    // the original seed.
    vekBucketSort(key.data(), index.data(), k, VEK_DECREASING);
    vekLabeledSet *sorted = nullptr;
    // Insertion is at the head, so walking from the last rank to the first leaves the first rank
    // in front.
    for (int i = k - 1; i >= 0; i--) {
        const vekLabeledSet *s = node[static_cast<std::size_t>(index[static_cast<std::size_t>(i)])];
        vekInsertLabeledSetMarkerAndHandicap(&sorted, s->elem, s->label, s->marker, s->handicap);
    }
    return sorted;
}

// Collects the voxels that touch a different value, so with a symmetric relation both sides of a
// boundary are listed, background included. Voxels are visited by rising index and pushed at the
// head, so the list runs from the highest index to the lowest.
vekLabeledSet *vekLabelBorderSet(vekImage *label_img, vekAdjRel *A) {
    constexpr const char *fn = "vekLabelBorderSet";
    requireImage(label_img, fn, "Label image");
    requireAdjRel(A, fn);
    const Neighborhood nb = neighborhoodOf(A, label_img, fn);
    const int *v = label_img->val;
    vekLabeledSet *border = nullptr;
    for (int p = 0; p < label_img->n; p++) {
        // The last predicate has no neighbour to look at: beyond the image edge, a voxel counts as
        // border only if its value is not 0.
        const bool isBorder = nb.anyOf(p, [&](int q) { return v[q] != v[p]; }, [&] { return v[p] != 0; });
        if (isBorder) vekInsertLabeledSet(&border, p, v[p]);
    }
    return border;
}

// Fills the distance and root images from the ground truth's borders and returns those border
// voxels as seeds, ordered by the median of basins around them. The seed labels come from gt.
vekLabeledSet *vekBorderMarkersDistAndRootForPixelSegmentation(vekImage *basins, vekImage *gt, vekImage **dist,
                                                               vekImage **root, double shell) {
    constexpr const char *fn = "vekBorderMarkersDistAndRootForPixelSegmentation";
    requireImage(gt, fn, "Ground truth");
    requireLike(basins, gt, fn, "Basins");
    requireArg(dist, "Distance output", fn);
    requireArg(root, "Root output", fn);
    const AdjRelPtr unit(unitRelation(gt));
    const LabeledSetPtr border(vekLabelBorderSet(gt, unit.get()));
    std::vector<int> elems;
    for (const vekLabeledSet *s = border.get(); s != nullptr; s = s->next) elems.push_back(s->elem);
    // The distance transform queues the set from its head: the same order as the border list.
    vekSet *S = nullptr;
    // Pushing in reverse undoes the reversal that head insertion causes.
    for (auto it = elems.rbegin(); it != elems.rend(); ++it) vekInsertSet(&S, *it);
    const AdjRelPtr diagonal(diagonalRelation(gt));
    vekMultiLabelShellDistTransFromSet(S, gt, diagonal.get(), VEK_BOTH, dist, root, shell);
    vekDestroySet(&S);
    // Greatest median first, first in first out among equal medians, each pushed at the head: the
    // result starts with the least median.
    std::vector<std::pair<int, int>> order;
    order.reserve(elems.size());
    for (int p : elems) order.emplace_back(vekMedianValueInAdjacency(basins, p, unit.get()), p);
    std::stable_sort(order.begin(), order.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    vekLabeledSet *seeds = nullptr;
    // Border voxels 9, 7, 4 with medians 3, 8, 3 are ordered 7, 9, 4, and the pushes give the list
    // 4, 9, 7.
    for (const auto &[median, p] : order) vekInsertLabeledSet(&seeds, p, gt->val[p]);
    return seeds;
}

// Applies the tests of the scan around a centre to the single voxel q, and returns 1 if it was
// marked, otherwise 0. The label to match comes from the caller instead of from the centre, while
// the component is still the centre's. A change to the criteria must be made in both places.
int vekSelectSeedsWithinDistance(vekVoxel centre, vekImage *gt, vekImage *dist, vekImage *root, vekImage *errcomp,
                                 double max_marker_length, double min_safe_distance_to_border, vekImage *seed_img,
                                 vekImage *mkid_img, int marker_label, int q, int marker_id) {
    constexpr const char *fn = "vekSelectSeedsWithinDistance";
    requireSeedSelection(centre, gt, dist, root, errcomp, seed_img, mkid_img, fn);
    checkElement(q, gt->n, fn);
    const int d = dist->val[q], r = root->val[q];
    if (d == INT_MAX || !(static_cast<double>(d) >= min_safe_distance_to_border)) return 0;
    if (seed_img->val[q] != -1) return 0;
    if (r < 0 || r >= gt->n || gt->val[r] != marker_label) return 0;
    if (errcomp->val[r] != errcomp->val[vekGetVoxelIndex(gt, centre)]) return 0;
    if (!(static_cast<double>(distanceOf(vekGetVoxelCoord(gt, q), centre)) <= 0.5 * max_marker_length)) return 0;
    seed_img->val[q] = gt->val[q];
    if (mkid_img != nullptr) mkid_img->val[q] = marker_id;
    return 1;
}

int vekSelectSeedsBasedOnEDT(vekVoxel centre, vekImage *gt, vekImage *dist, vekImage *root, vekImage *errcomp,
                             double max_marker_length, double min_safe_distance_to_border, vekImage *seed_img,
                             vekImage *mkid_img, int marker_id, bool select_EDT_seeds_on_axes_only) {
    constexpr const char *fn = "vekSelectSeedsBasedOnEDT";
    requireSeedSelection(centre, gt, dist, root, errcomp, seed_img, mkid_img, fn);
    return resuming::selectSeedsBasedOnEDT(centre, gt, dist, root, errcomp, max_marker_length,
                                           min_safe_distance_to_border, seed_img, mkid_img, marker_id,
                                           select_EDT_seeds_on_axes_only, Scan::kBox);
}

// Unlinks and frees the seeds of one label within an inclusive radius. The caller's head pointer
// may change and may become null, and pointers to removed nodes are no longer valid.
void vekRemoveSeedsWithinRadius(vekLabeledSet **seeds, vekVoxel centre, int marker_label, vekImage *ref,
                                double radius) {
    constexpr const char *fn = "vekRemoveSeedsWithinRadius";
    requireArg(seeds, "Seeds", fn);
    requireImage(ref, fn, "Reference image");
    checkElements(*seeds, ref->n, fn);
    vekLabeledSet **link = seeds;
    while (*link != nullptr) {
        vekLabeledSet *s = *link;
        // The walk holds the address of the link, not the node, so the head needs no special case.
        // After a removal the link stays where it is, since it already leads to the next seed to
        // test.
        if (s->label == marker_label &&
            static_cast<double>(distanceOf(vekGetVoxelCoord(ref, s->elem), centre)) <= radius) {
            *link = s->next;
            std::free(s);
        } else {
            link = &s->next;
        }
    }
}

int vekMarkersFromMisclassifiedComponentsSortedByAreaAndSeedEDT(
    vekImage *seed_img, vekImage *mkid_img, vekLabeledSet **border_seeds, vekImage *gt, vekImage *label,
    vekImage *dist, double max_marker_length, double min_safe_distance_to_border, vekImage *root,
    int nseeds_per_label_per_iteration, vekAdjRel *A, bool select_EDT_seeds_on_axes_only) {
    return markersFromMisclassifiedComponents(seed_img, mkid_img, border_seeds, gt, label, dist, max_marker_length,
                                              min_safe_distance_to_border, root, nseeds_per_label_per_iteration, A,
                                              select_EDT_seeds_on_axes_only,
                                              "vekMarkersFromMisclassifiedComponentsSortedByAreaAndSeedEDT");
}

// The same placement without a marker-identifier image. The root image comes before the two
// lengths here, but after them in the function above.
int vekMarkersFromMisclassifiedComponentsSortedByAreaAndCircleSeeds(
    vekImage *seed_img, vekLabeledSet **border_seeds, vekImage *gt, vekImage *label, vekImage *dist, vekImage *root,
    double max_marker_length, double min_safe_distance_to_border, int nseeds_per_label_per_iteration, vekAdjRel *A,
    bool select_EDT_seeds_on_axes_only) {
    return markersFromMisclassifiedComponents(seed_img, nullptr, border_seeds, gt, label, dist, max_marker_length,
                                              min_safe_distance_to_border, root, nseeds_per_label_per_iteration, A,
                                              select_EDT_seeds_on_axes_only,
                                              "vekMarkersFromMisclassifiedComponentsSortedByAreaAndCircleSeeds");
}

// Voxels without a seed hold -1. If a voxel occurs twice in the list, the later entry decides its
// marker.
vekImage *vekSeedImageMkIdFromLabeledSet(vekLabeledSet *seeds, vekImage *ref) {
    constexpr const char *fn = "vekSeedImageMkIdFromLabeledSet";
    requireImage(ref, fn, "Reference image");
    checkElements(seeds, ref->n, fn);
    vekImage *img = vekCreateImage(ref->xsize, ref->ysize, ref->zsize);
    std::fill_n(img->val, img->n, -1);
    for (const vekLabeledSet *s = seeds; s != nullptr; s = s->next) img->val[s->elem] = s->marker;
    return img;
}

// On entry the new seed image must hold the earlier state of the seeds; on return it holds only
// the differences. An earlier -1 and a current 2 give 2 with its identifier, while 2 and 2 give -1
// in both images. The earlier state is overwritten, so it must be stored again before the next
// call.
void vekCopyNewSeeds(vekImage *seed_img, vekImage *mkid_img, vekImage *new_seed_img, vekImage *new_mkid_img) {
    constexpr const char *fn = "vekCopyNewSeeds";
    requireImage(seed_img, fn, "Seed image");
    requireLike(mkid_img, seed_img, fn, "Marker-identifier image");
    requireLike(new_seed_img, seed_img, fn, "New seed image");
    requireLike(new_mkid_img, seed_img, fn, "New marker-identifier image");
    for (int p = 0; p < seed_img->n; p++) {
        // Only the seed values are compared: a voxel whose identifier alone has changed counts as
        // unchanged.
        if (seed_img->val[p] == new_seed_img->val[p]) {
            new_seed_img->val[p] = -1;
            new_mkid_img->val[p] = -1;
        } else {
            new_seed_img->val[p] = seed_img->val[p];
            new_mkid_img->val[p] = mkid_img->val[p];
        }
    }
}

// Turns the difference images into seeds, appending copies to the end of all_seeds and putting the
// originals in front of new_seeds. The lists share no nodes, so either can be freed alone. The
// offset makes the identifiers of one call continue earlier ones: offset 10 and identifier 3 give
// marker 13.
void vekGetNewlyAddedSeeds(int marker_offset, vekImage *new_seed_img, vekImage *new_mkid_img,
                           vekLabeledSet **new_seeds, vekLabeledSet **all_seeds) {
    constexpr const char *fn = "vekGetNewlyAddedSeeds";
    requireImage(new_seed_img, fn, "New seed image");
    requireLike(new_mkid_img, new_seed_img, fn, "New marker-identifier image");
    requireArg(new_seeds, "New seeds", fn);
    requireArg(all_seeds, "All seeds", fn);
    // Label 0 is the background's: a seed like any other; -1 means no seed.
    vekLabeledSet *added = nullptr;
    for (int p = 0; p < new_seed_img->n; p++) {
        if (new_seed_img->val[p] >= 0)
            vekInsertLabeledSetMarkerAndHandicap(&added, p, new_seed_img->val[p], marker_offset + new_mkid_img->val[p], 0);
    }
    vekLabeledSet **tail = all_seeds;
    while (*tail != nullptr) tail = &(*tail)->next;
    // The copying must finish before the caller's old list is joined on, because the walk runs to
    // the end of added and would otherwise copy the old seeds as well. Inserting at the empty last
    // link and then stepping past the new node keeps the order.
    for (const vekLabeledSet *s = added; s != nullptr; s = s->next) {
        vekInsertLabeledSetMarkerAndHandicap(tail, s->elem, s->label, s->marker, s->handicap);
        tail = &(*tail)->next;
    }
    // The new ones go in front of whatever the caller's list held, keeping their order.
    vekLabeledSet **end = &added;
    while (*end != nullptr) end = &(*end)->next;
    *end = *new_seeds;
    *new_seeds = added;
}
