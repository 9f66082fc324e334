/*
 * Works on images whose voxel values are object labels, with 0 as background: it lists, counts,
 * measures, renumbers, extracts and moves the labelled objects. The exported C functions check
 * their arguments first and then rely on the helpers in the unnamed namespace. Per-label tables
 * are indexed directly by voxel value, so the image's maximum must be known before a table is
 * allocated, and a table holds maximum + 1 entries. Input images are read and never written;
 * results are new images or arrays handed to the caller. No state is kept between calls, and loops
 * that run on several threads write separate entries, use atomic stores or reduce partial counts.
 */
#include "vekLabelImage.h"

#include <omp.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/detail/fatal.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/owned.hpp"
#include "core/detail/records.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/labels.hpp"
#include "image/detail/voxel.hpp"
#include "vekDialog.h"
#include "vekDict.h"
#include "vekImageFile.h"
#include "vekImageRegions.h"
#include "vekMatrix.h"
#include "vekMemory.h"
#include "vekRepresentation.h"
#include "vekSeeds.h"

namespace vek::detail {
namespace {

// Wraps requireImage so that messages name the argument "Label Image" and carry the caller's
// function name.
void requireLabelImage(const vekImage *img, const char *function) {
    requireImage(img, function, "Label Image");
}

// The labels present among the voxels, one bit per value 0..maximum (bit 0 included).
struct LabelBits {
    // Label l lives in word l >> 6 at bit l & 63, so label 70 is bit 6 of word 1.
    Buffer<std::uint64_t> words;
    long nwords = 0;
    int maximum = 0;

    // Does no range check: l must lie in 0..maximum, or the word read is outside the buffer.
    bool test(long l) const { return (words[l >> 6] >> (l & 63)) & 1u; }
};

// Builds the set in one pass over the voxels. Memory grows with the largest label, one bit per
// value, and not with the number of voxels.
LabelBits presentLabels(const vekImage *img, const char *function) {
    LabelBits bits;
    bits.maximum = labelMaximum(img, function);
    // The + 1 makes room for the word that holds the maximum itself: a maximum of 63 needs one
    // word, 64 needs two.
    bits.nwords = (static_cast<long>(bits.maximum) >> 6) + 1;
    bits.words.reset(allocArray<std::uint64_t>(static_cast<std::size_t>(bits.nwords), function));
    std::uint64_t *w = bits.words.get();
    const int *val = img->val;
    // The words are combined with |=, so they must start at zero. The shift and mask also need
    // values of at least 0, which is why labelMaximum runs before this loop.
    for (int p = 0; p < img->n; p++) w[val[p] >> 6] |= std::uint64_t{1} << (val[p] & 63);
    return bits;
}

// The number of nonzero labels present.
long countNonzero(const LabelBits &bits) {
    // Counts the set bits of whole words, then takes off bit 0 if the background is present.
    // Voxels {0, 2, 5} set three bits and give 2.
    long k = 0;
    for (long i = 0; i < bits.nwords; i++) k += std::popcount(bits.words[i]);
    return k - static_cast<long>(bits.test(0));
}

// The voxel measure: the area of a pixel in 2-D, the volume of a voxel in 3-D.
float voxelMeasure(const vekImage *img) {
    return vekIs3DImage(img) ? img->dx * img->dy * img->dz : img->dx * img->dy;
}

// The end voxel is the last one inside the image, hence size - 1 on each axis: boxes here include
// both ends.
vekBoundingBox wholeDomain(const vekImage *img) {
    return vekBoundingBox{vekVoxel{0, 0, 0, 0}, vekVoxel{img->xsize - 1, img->ysize - 1, img->zsize - 1, 0}};
}

// A sorted copy of a label list, for membership tests by binary search (null: empty).
Buffer<int> sortedLabels(const vekIntArray *labels, long &n, const char *function) {
    if (labels != nullptr) requireValues(labels, function, "Label Array");
    n = labels == nullptr ? 0 : std::max(labels->n, 0L);
    Buffer<int> sorted(allocArray<int>(static_cast<std::size_t>(n), function));
    if (n > 0) {
        std::copy_n(labels->val, n, sorted.get());
        std::sort(sorted.get(), sorted.get() + n);
    }
    return sorted;
}

// Sets to 0 every value of img for which keep(value) is false.
template <typename Keep>
void zeroUnless(vekImage *img, Keep keep) {
    // Works in place, so callers pass an image they have just created. The predicate is called
    // from several threads at once and must not change shared data.
    const int n = img->n;
    int *val = img->val;
    const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) {
        if (!keep(val[p])) val[p] = 0;
    }
}

// Per-label sums of voxel coordinates and voxel counts, entries 0..maximum.
struct CoordinateSums {
    // Sums are 64-bit because they outgrow int quickly: in a 512 x 512 x 512 volume with a single
    // label, the x coordinates alone add up to about 34 billion.
    Buffer<std::int64_t> x, y, z, count;
};

// Fills the four tables in one pass, using the voxel value as index. nlabels must therefore be
// greater than the largest value in img, and no value may be negative.
CoordinateSums sumCoordinates(const vekImage *img, long nlabels, const char *function) {
    CoordinateSums s;
    const auto size = static_cast<std::size_t>(nlabels);
    s.x.reset(allocArray<std::int64_t>(size, function));
    s.y.reset(allocArray<std::int64_t>(size, function));
    s.z.reset(allocArray<std::int64_t>(size, function));
    s.count.reset(allocArray<std::int64_t>(size, function));
    for (int p = 0; p < img->n; p++) {
        const int l = img->val[p];
        const vekVoxel u = voxelCoord(img, p);
        s.x[l] += u.x;
        s.y[l] += u.y;
        s.z[l] += u.z;
        s.count[l]++;
    }
    return s;
}

// The mean coordinates of the object's (nonzero) voxels, summed in float; false when it has none.
bool objectMean(const vekImage *obj, vekPoint *mean) {
    // The result is written through mean when at least one voxel counts; on false it is left
    // untouched, so callers must test the return value before reading it.
    float sx = 0.0f, sy = 0.0f, sz = 0.0f;
    int count = 0;
    for (int p = 0; p < obj->n; p++) {
        if (obj->val[p] == 0) continue;
        const vekVoxel u = voxelCoord(obj, p);
        sx += static_cast<float>(u.x);
        sy += static_cast<float>(u.y);
        sz += static_cast<float>(u.z);
        count++;
    }
    if (count == 0) return false;
    const auto c = static_cast<float>(count);
    *mean = vekPoint{sx / c, sy / c, sz / c};
    return true;
}

// The differences are widened to 64 bits before they are multiplied: 50000 squared is 2.5 billion,
// already more than an int can hold.
std::int64_t squaredDistance(vekVoxel a, vekVoxel b) {
    const std::int64_t dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return dx * dx + dy * dy + dz * dz;
}

// Moves every label's centre that does not hold its label to the label's voxel nearest to it (the
// first in index order on equal distances). One pass over the voxels serves every label; the
// voxels found are kept apart so that every distance is measured from the computed centre.
void snapCentresToLabels(const vekImage *img, vekVoxelArray *centres, const char *function) {
    // centres must have an entry for each label in the image, since voxel values index the tables
    // below.
    const long nlabels = centres->n;
    const auto size = static_cast<std::size_t>(nlabels);
    Buffer<unsigned char> misplaced(allocArray<unsigned char>(size, function));
    Buffer<std::int64_t> best(allocArray<std::int64_t>(size, function));
    Buffer<vekVoxel> nearest(allocArray<vekVoxel>(size, function));
    bool any = false;
    for (long l = 1; l < nlabels; l++) {
        // The centre of a ring or a crescent can fall in a hole or on another label; such a centre
        // is marked for replacement.
        const vekVoxel c = centres->val[l];
        // Labels without voxels keep (0, 0, 0): no voxel of theirs can replace it.
        if (vekValidVoxel(img, c) && vekImgVoxelVal(img, c) != l) {
            misplaced[l] = 1;
            // Starting from the largest distance lets the first voxel of the label that is met
            // become the first candidate.
            best[l] = INT64_MAX;
            nearest[l] = c;
            any = true;
        }
    }
    // Skips the second pass over the voxels when every centre already lies on its own label.
    if (!any) return;
    for (int p = 0; p < img->n; p++) {
        const int l = img->val[p];
        // The test for l <= 0 has to come first, because it guards the index into misplaced.
        if (l <= 0 || !misplaced[l]) continue;
        const vekVoxel u = voxelCoord(img, p);
        const std::int64_t d = squaredDistance(u, centres->val[l]);
        // The strict comparison keeps the earlier voxel on equal distances.
        if (d < best[l]) {
            best[l] = d;
            nearest[l] = u;
        }
    }
    // Centres are replaced after the scan has ended; changing one during the scan would shift the
    // point from which later distances are measured.
    for (long l = 1; l < nlabels; l++) {
        if (misplaced[l]) centres->val[l] = nearest[l];
    }
}

// For each destination coordinate of one axis, the largest source coordinate that lands on it
// under s -> (int)(s + d), or -1. The largest wins because that is what a pass in index order
// leaves behind; choosing it per axis makes the result independent of how voxels are split.
Buffer<int> translationMap(int size, float d, const char *function) {
    Buffer<int> map(allocArray<int>(static_cast<std::size_t>(std::max(size, 0)), function));
    // -1 marks destinations that no source coordinate reaches, which the caller leaves as
    // background.
    std::fill(map.get(), map.get() + std::max(size, 0), -1);
    // With size 5 and d = -0.5, sources 0 and 1 both land on 0 and the later one stays, so the map
    // is {1, 2, 3, 4, -1}.
    for (int s = 0; s < size; s++) {
        const float v = static_cast<float>(s) + d;
        // Truncation toward zero sends (-1, 0) to 0; anything outside (-1, size) lands outside.
        if (v > -1.0f && v < static_cast<float>(size)) map[static_cast<int>(v)] = s;
    }
    return map;
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

// Returns the distinct nonzero labels in increasing order, without sorting: the bit set is walked
// from its lowest bit upwards. The array is sized by countNonzero, which leaves out bit 0 just as
// the walk does, so k ends exactly at its length.
vekIntArray *vekGetObjectLabels(const vekImage *label_img) {
    constexpr const char *fn = "vekGetObjectLabels";
    requireLabelImage(label_img, fn);
    const LabelBits bits = presentLabels(label_img, fn);
    vekIntArray *labels = vekCreateIntArray(countNonzero(bits));
    long k = 0;
    for (long i = 0; i < bits.nwords; i++) {
        std::uint64_t w = bits.words[i];
        // Drops the background bit, which sits in the first word.
        if (i == 0) w &= ~std::uint64_t{1};
        while (w != 0) {
            // countr_zero gives the position of the lowest set bit and w &= w - 1 then clears that
            // bit. A first word with bits 2 and 4 set yields label 2, then label 4, and then the
            // loop ends.
            labels->val[k++] = static_cast<int>(i * 64 + std::countr_zero(w));
            w &= w - 1;
        }
    }
    return labels;
}

// Returns a table indexed by label, unlike vekGetObjectLabels, which returns a list. For labels 1
// and 3 it has four entries, with 1 stored at positions 1 and 3. The loop never writes entry 0,
// and the entries of absent labels keep the value the array was created with.
vekIntArray *vekFindObjectLabels(const vekImage *label_img) {
    constexpr const char *fn = "vekFindObjectLabels";
    requireLabelImage(label_img, fn);
    const long nlabels = static_cast<long>(labelMaximum(label_img, fn)) + 1;
    vekIntArray *found = vekCreateIntArray(nlabels);
    int *flag = found->val;
    const int *val = label_img->val;
    const int n = label_img->n;
    // Threads may set one entry together; they all store 1, and the atomic store keeps that defined.
    const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) {
        if (val[p] != 0) {
#pragma omp atomic write
            flag[val[p]] = 1;
        }
    }
    return found;
}

// The result is the largest label, not a count of distinct ones: an image holding just labels 1
// and 5 gives 5. It equals the number of objects when labels run from 1 without gaps, which
// vekIsLabelImage can check.
int vekGetNumberOfObjectsFromImage(const vekImage *label_img) {
    requireLabelImage(label_img, "vekGetNumberOfObjectsFromImage");
    return vekMaximumValue(label_img);
}

int vekGetNumberOfObjectsFromImagePathname(const char *img_pathname) {
    // The path is the reader's argument, not its format: a '%' in a file name must not be expanded.
    const ImagePtr img(vekReadImageByExt("%s", img_pathname));
    return vekGetNumberOfObjectsFromImage(img.get());
}

// Accepts any single nonzero value, so {0, 255} passes as well as {0, 1}, and background is not
// required. An image of zeros gives false because no object value was found.
bool vekIsBinaryImage(const vekImage *img) {
    requireImage(img, "vekIsBinaryImage");
    int value = 0;
    for (int p = 0; p < img->n; p++) {
        const int v = img->val[p];
        if (v == 0) continue;
        if (value == 0) value = v;
        else if (v != value) return false;
    }
    return value != 0;
}

// Checks that the values stay within 0..n and that each label 1..n occurs. Background may be
// absent: with n = 3, {1, 2, 3} passes while {0, 1, 3} fails because 2 is missing. Failures are
// printed as warnings and reported as false.
bool vekIsLabelImage(const vekImage *label_img, int n) {
    constexpr const char *fn = "vekIsLabelImage";
    requireLabelImage(label_img, fn);
    // The function name goes to vekError between the format and the values the format uses.
    if (n <= 0) vekError("Number of Objects %d is <= 0", fn, n);
    // One bit per value 0..n; n may be INT_MAX, so the words are counted in 64 bits.
    const std::size_t nwords = (static_cast<std::size_t>(n) >> 6) + 1;
    Buffer<std::uint64_t> seen(allocArray<std::uint64_t>(nwords, fn));
    for (int p = 0; p < label_img->n; p++) {
        const int v = label_img->val[p];
        // The range test comes before the bit is set, since v is about to index seen.
        if (v < 0 || v > n) {
            std::printf("\n*****\n");
            vekWarning("Label %d is out of the range [0..%d]", fn, v, n);
            std::printf("*****\n");
            return false;
        }
        seen[v >> 6] |= std::uint64_t{1} << (v & 63);
    }
    // The counter is a long because l <= n with n equal to INT_MAX would hold for every int and
    // make the increment overflow.
    for (long l = 1; l <= n; l++) {
        if (((seen[l >> 6] >> (l & 63)) & 1u) == 0) {
            std::printf("\n*****\n");
            vekWarning("Label %d is missing!", fn, static_cast<int>(l));
            std::printf("*****\n");
            return false;
        }
    }
    return true;
}

// Renumbers the labels present to 1..k and keeps their order: labels 2, 5 and 9 become 1, 2 and 3.
// Background stays 0 because rank[0] is never assigned and the table is expected to start zeroed.
// An image without nonzero labels is a fatal error.
vekImage *vekRelabelImage(const vekImage *label_img) {
    constexpr const char *fn = "vekRelabelImage";
    requireLabelImage(label_img, "vekGetObjectLabels");
    const LabelBits bits = presentLabels(label_img, "vekGetObjectLabels");
    if (countNonzero(bits) == 0) fatal(fn, "Label Image is Empty");
    // A dense table from old label to rank: one pass to build, one lookup per voxel.
    const long nlabels = static_cast<long>(bits.maximum) + 1;
    Buffer<int> rank(allocArray<int>(static_cast<std::size_t>(nlabels), fn));
    int next = 0;
    for (long l = 1; l < nlabels; l++) {
        if (bits.test(l)) rank[l] = ++next;
    }
    vekImage *out = vekCreateImageFromImage(label_img);
    const int *in = label_img->val;
    const int *table = rank.get();
    int *res = out->val;
    const int n = label_img->n;
    const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) res[p] = table[in[p]];
    return out;
}

// Numbers grey values by first appearance rather than by size. Values 7, 3, 7, 9 become 1, 2, 1, 3
// when start_from_one is set and 0, 1, 0, 2 otherwise. A dictionary serves instead of a table, so
// negative or very large values need no extra memory.
vekImage *vekRelabelGrayScaleImage(const vekImage *img, bool start_from_one) {
    constexpr const char *fn = "vekRelabelGrayScaleImage";
    // The null test must precede vekIsColorImage, which would otherwise be handed a null image.
    if (img == nullptr || vekIsColorImage(img)) fatal(fn, "Img must be a grayscale image");
    requireImage(img, fn);
    ImagePtr out(vekCreateImage(img->xsize, img->ysize, img->zsize));
    Owned<vekDict, vekDestroyDict> dict(vekCreateDict());
    long next = start_from_one ? 1 : 0;
    // One pass in index order both numbers the values by first appearance and writes each voxel's
    // label, which is what numbering first and mapping afterwards would give.
    for (int p = 0; p < img->n; p++) {
        const vekGVal key = vekInitLongGVal(img->val[p]);
        std::size_t index = 0;
        // On a hit, index tells which bucket holds the key, so the label is read without a second
        // lookup.
        if (vekDictContainGKey(key, dict.get(), &index)) {
            out->val[p] = static_cast<int>(dict->buckets[index].val.long_val);
        } else {
            vekInsertKeyValIntoDict(key, vekInitLongGVal(next), dict.get());
            out->val[p] = static_cast<int>(next++);
        }
    }
    // release() passes ownership to the caller; the dictionary is freed when dict goes out of
    // scope.
    return out.release();
}

// Works on a copy and sets the listed labels to 0. An empty or null list removes nothing. Each
// voxel costs one binary search, so long lists stay cheap.
vekImage *vekRemoveLabels(const vekImage *label_img, const vekIntArray *labels) {
    constexpr const char *fn = "vekRemoveLabels";
    requireImage(label_img, fn, "Label Image");
    long nlist = 0;
    const Buffer<int> sorted = sortedLabels(labels, nlist, fn);
    vekImage *out = vekCreateImageFromImage(label_img);
    std::copy_n(label_img->val, label_img->n, out->val);
    const int *begin = sorted.get(), *end = sorted.get() + nlist;
    zeroUnless(out, [begin, end](int v) { return !std::binary_search(begin, end, v); });
    return out;
}

// Uses the region version with a box that covers the whole image, so both share one
// implementation.
vekImage *vekExtractObject(const vekImage *src, int obj_label) {
    requireImage(src, "vekExtractObject", "Source Image");
    return vekExtractObjectInsideROI(src, wholeDomain(src), obj_label);
}

// Cuts the box out first and filters the smaller image. Voxels that match keep the value obj_label
// rather than becoming 1; an absent label gives an image of zeros.
vekImage *vekExtractObjectInsideROI(const vekImage *src, vekBoundingBox bb, int obj_label) {
    requireImage(src, "vekExtractObjectInsideROI", "Source Image");
    vekImage *out = vekExtractROI(src, bb);
    zeroUnless(out, [obj_label](int v) { return v == obj_label; });
    return out;
}

vekImage *vekExtractLabels(const vekImage *src_img, const vekIntArray *labels) {
    requireImage(src_img, "vekExtractROI");
    return vekExtractLabelsInsideROI(src_img, wholeDomain(src_img), labels);
}

// The opposite of vekRemoveLabels, limited to a box: values in the list are kept and the others
// become 0. An empty or null list therefore clears the whole result.
vekImage *vekExtractLabelsInsideROI(const vekImage *src_img, vekBoundingBox bb, const vekIntArray *labels) {
    constexpr const char *fn = "vekExtractLabelsInsideROI";
    requireImage(src_img, fn);
    long nlist = 0;
    const Buffer<int> sorted = sortedLabels(labels, nlist, fn);
    vekImage *out = vekExtractROI(src_img, bb);
    const int *begin = sorted.get(), *end = sorted.get() + nlist;
    zeroUnless(out, [begin, end](int v) { return std::binary_search(begin, end, v); });
    return out;
}

// Returns voxel indices in decreasing order, because the second pass runs from the last voxel to
// the first. The first pass counts, so that the array can be created at its exact length.
vekIntArray *vekGetObjectVoxels(const vekImage *label_img) {
    requireImage(label_img, "vekGetObjectVoxels", "Label Image");
    long count = 0;
    for (int p = 0; p < label_img->n; p++) count += label_img->val[p] != 0;
    vekIntArray *voxels = vekCreateIntArray(count);
    long k = 0;
    for (int p = label_img->n - 1; p >= 0; p--) {
        if (label_img->val[p] != 0) voxels->val[k++] = p;
    }
    return voxels;
}

// Any nonzero value sets the bit, so the original labels cannot be recovered from the map.
vekBMap *vekBinImageToBMap(const vekImage *bin_img) {
    requireImage(bin_img, "vekBinImageToBMap", "Bin Image");
    vekBMap *bmap = vekCreateBMap(bin_img->n);
    for (int p = 0; p < bin_img->n; p++) {
        if (bin_img->val[p] != 0) vekBMapSet1(bmap, p);
    }
    return bmap;
}

vekImage *vekBMapToBinImage(const vekBMap *bmap, int xsize, int ysize, int zsize) {
    constexpr const char *fn = "vekBMapToBinImage";
    requireBMap(bmap, fn, "Bin Map");
    // The cast makes the whole product 64-bit. In 32 bits, 2048 x 2048 x 1024 would wrap to 0 and
    // the comparison with the map size would mean nothing.
    const long long nvoxels = static_cast<long long>(xsize) * ysize * zsize;
    if (nvoxels != bmap->n) {
        vekError("Image Domain is != of the Bin Map Size\nImg Domain: (%d, %d, %d) = %lld spels\nBin Map: %d elems", fn,
                 xsize, ysize, zsize, nvoxels, bmap->n);
    }
    vekImage *img = vekCreateImage(xsize, ysize, zsize);
    for (int p = 0; p < img->n; p++) img->val[p] = vekBMapValue(bmap, p) ? 1 : 0;
    return img;
}

// Draws the adjacency as a picture: the voxels reached from ref by its displacements become 1.
// Those that fall outside the image are dropped without a message.
vekImage *vekAdjRelToImage(const vekAdjRel *A, int xsize, int ysize, int zsize, vekVoxel ref) {
    constexpr const char *fn = "vekAdjRelToImage";
    requireAdjRel(A, fn, "Adjacency");
    if (xsize <= 0) vekError("X Size %d <= 0", fn, xsize);
    if (ysize <= 0) vekError("Y Size %d <= 0", fn, ysize);
    if (zsize <= 0) vekError("Z Size %d <= 0", fn, zsize);
    vekImage *img = vekCreateImage(xsize, ysize, zsize);
    // ref can be tested only once the image exists, as the image supplies the domain. The image is
    // destroyed before the error is raised.
    if (!vekValidVoxel(img, ref)) {
        vekDestroyImage(&img);
        vekError("Reference Voxel (%d, %d, %d) does not belong to the Resulting Bin Image Domain:\nxsize = %d\nysize = "
                 "%d\nzsize = %d\n",
                 fn, ref.x, ref.y, ref.z, xsize, ysize, zsize);
    }
    const int nadj = A->n;
    const int nt = threadsFor(nadj);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int i = 0; i < nadj; i++) {
        const vekVoxel v = adjacentVoxel(A, ref, i);
        // Two displacements may name one voxel: both write 1.
        if (vekValidVoxel(img, v)) {
#pragma omp atomic write
            vekImgVoxelVal(img, v) = 1;
        }
    }
    return img;
}

// A label that does not occur gives 0, and label 0 counts the background.
int vekCountObjectSpels(const vekImage *label_img, int label) {
    requireLabelImage(label_img, "vekCountObjectSpels");
    const int *val = label_img->val;
    const int n = label_img->n;
    int count = 0;
    // Each thread counts its own range; the partial counts are summed when the team joins.
    const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) reduction(+ : count) num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) count += val[p] == label;
    return count;
}

int vekCountBackgroundSpels(const vekImage *label_img) {
    requireLabelImage(label_img, "vekCountBackgroundSpels");
    return vekCountObjectSpels(label_img, 0);
}

// Takes the zero voxels from the total, so whatever is not 0 counts as object.
int vekCountTotalObjectSpels(const vekImage *label_img) {
    requireLabelImage(label_img, "vekCountTotalObjectSpels");
    return label_img->n - vekCountBackgroundSpels(label_img);
}

// Both corners are checked against the image up front, so the loops can read voxels without
// further tests.
int vekCountObjectSpelsFromBoundingBox(const vekImage *label_img, int label, vekBoundingBox bb) {
    constexpr const char *fn = "vekCountObjectSpelsFromBoundingBox";
    requireLabelImage(label_img, fn);
    const vekVoxel b = bb.begin, e = bb.end;
    if (!vekValidVoxel(label_img, b)) {
        vekError("Begin Voxel (%d, %d, %d) from Bounding Box does not belong to Label Image Domain", fn, b.x, b.y, b.z);
    }
    if (!vekValidVoxel(label_img, e)) {
        vekError("Ending Voxel (%d, %d, %d) from Bounding Box does not belong to Label Image Domain", fn, e.x, e.y, e.z);
    }
    int count = 0;
    // Both ends are included: a box whose begin and end are the same voxel visits exactly one.
    for (int z = b.z; z <= e.z; z++)
        for (int y = b.y; y <= e.y; y++)
            for (int x = b.x; x <= e.x; x++) count += vekImgVal(label_img, x, y, z) == label;
    return count;
}

// Entry l holds the voxel count of label l, with the background at entry 0. Labels below the
// maximum that do not occur still have an entry.
vekIntArray *vekCountLabelSpels(const vekImage *label_img) {
    constexpr const char *fn = "vekCountLabelSpels";
    requireLabelImage(label_img, fn);
    const long nlabels = static_cast<long>(labelMaximum(label_img, fn)) + 1;
    vekIntArray *counts = vekCreateIntArray(nlabels);
    countLabels(label_img->val, label_img->n, counts->val, nlabels, fn);
    return counts;
}

// Multiplies the voxel count by the voxel measure: 10 voxels of 0.5 x 0.5 x 2 give 10 x 0.5 = 5.
// Label 0 is accepted and measures the background; labels above the image's maximum are an error.
float vekAreaVolumeOfObject(const vekImage *label_img, int label) {
    constexpr const char *fn = "vekAreaVolumeOfObject";
    requireLabelImage(label_img, fn);
    const int maximum = vekMaximumValue(label_img);
    if (label < 0 || label > maximum) vekError("Invalid Object Label: %d\nTry [0..%d]", fn, label, maximum);
    return static_cast<float>(vekCountObjectSpels(label_img, label)) * voxelMeasure(label_img);
}

// Unlike vekAreaVolumeOfObject, it does not check the label against the maximum, so an absent
// label gives 0. The product is formed in double.
double vekAreaVolumeOfObjectFromBoundingBox(const vekImage *label_img, int label, vekBoundingBox bb) {
    requireLabelImage(label_img, "vekAreaVolumeOfObjectFromBoundingBox");
    const int count = vekCountObjectSpelsFromBoundingBox(label_img, label, bb);
    return static_cast<double>(count) * static_cast<double>(voxelMeasure(label_img));
}

// Counts once for all labels, which costs one pass instead of one per label. Entry 0 is not
// computed: the loop starts at 1, and the background keeps the value the array was created with.
vekFloatArray *vekAreaVolumeOfLabels(const vekImage *label_img) {
    constexpr const char *fn = "vekAreaVolumeOfLabels";
    requireLabelImage(label_img, fn);
    const long nlabels = static_cast<long>(labelMaximum(label_img, fn)) + 1;
    Buffer<int> counts(allocArray<int>(static_cast<std::size_t>(nlabels), fn));
    countLabels(label_img->val, label_img->n, counts.get(), nlabels, fn);
    const float measure = voxelMeasure(label_img);
    vekFloatArray *areas = vekCreateFloatArray(nlabels);
    for (long l = 1; l < nlabels; l++) areas->val[l] = static_cast<float>(counts[l]) * measure;
    return areas;
}

// Builds a histogram and returns its highest entry. With ignore_zero the search starts at label 1,
// and since the maximum is then at least 1 and occurs in the image, the answer is a label that is
// present.
int vekGetLabelByMajorityVoting(const vekImage *label_img, bool ignore_zero) {
    constexpr const char *fn = "vekGetLabelByMajorityVoting";
    requireLabelImage(label_img, fn);
    const int maximum = labelMaximum(label_img, fn);
    if (maximum == 0 && ignore_zero) {
        vekWarning("Maximum value from the Image is 0 and ignore_zero is True. The zero will be returned", fn);
        return 0;
    }
    const long nlabels = static_cast<long>(maximum) + 1;
    Buffer<std::int64_t> hist(allocArray<std::int64_t>(static_cast<std::size_t>(nlabels), fn));
    for (int p = 0; p < label_img->n; p++) hist[label_img->val[p]]++;
    int best = 0;
    // Starting at -1 lets the first label examined become the candidate even when its count is 0.
    std::int64_t best_count = -1;
    // Strictly greater: the smaller label keeps a tie.
    for (long l = ignore_zero ? 1 : 0; l < nlabels; l++) {
        if (hist[l] > best_count) {
            best_count = hist[l];
            best = static_cast<int>(l);
        }
    }
    return best;
}

// Gives each superpixel the label that most of its voxels carry. The answer for superpixel s is
// stored at position s - 1, as there is no entry for superpixel 0. A superpixel with no counted
// voxels keeps -1.
vekIntArray *vekGetSupervoxelTrueLabelByMajorityVoting(const vekImage *label_img, const vekImage *super_img) {
    constexpr const char *fn = "vekGetSupervoxelTrueLabelByMajorityVoting";
    requireLabelImage(label_img, fn);
    requireImage(super_img, fn, "Superpixel Image");
    vekVerifyImageDomains(label_img, super_img, fn);
    const int nsuper = vekMaximumValue(super_img);
    if (nsuper <= 0) vekError("Invalid Number of Superpixels: %d\n", fn, nsuper);
    // Superpixel labels index the rows: a negative one would fall before the matrix.
    labelMaximum(super_img, fn);
    // The counted voxels' (superpixel, label) pairs sorted: each superpixel's labels then lie
    // side by side in increasing order, and its majority is its longest run (the first, so the
    // smallest label, on equal counts). Memory goes with the voxels, not with superpixels times
    // labels, and no label range is assumed.
    const int n = label_img->n;
    // Need not be cleared: at most n pairs are written, and just the first count entries are read.
    Buffer<std::uint64_t> pairs(allocUninitializedArray<std::uint64_t>(static_cast<std::size_t>(n), fn));
    std::size_t count = 0;
    for (int p = 0; p < n; p++) {
        const int l = label_img->val[p], sp = super_img->val[p];
        // Voxels with a negative label are not counted; superpixel 0 is outside every superpixel 1..S.
        if (l >= 0 && sp > 0) pairs[count++] = (std::uint64_t{static_cast<std::uint32_t>(sp)} << 32) | static_cast<std::uint32_t>(l);
    }
    std::sort(pairs.get(), pairs.get() + count);
    vekIntArray *labels = vekCreateIntArray(nsuper);
    // -1 can stand for "no label" because negative labels are never counted.
    std::fill_n(labels->val, nsuper, -1);
    // For superpixel 1 with labels 3, 7, 7, 3 the sorted pairs hold two runs of length 2; the run
    // of 3 comes first and 7 does not beat it, so the answer is 3. The index i moves on inside the
    // inner loops.
    for (std::size_t i = 0; i < count;) {
        const std::uint64_t sp = pairs[i] >> 32;
        int best = -1;
        std::size_t bestCount = 0;
        while (i < count && pairs[i] >> 32 == sp) {
            const std::size_t start = i;
            while (i < count && pairs[i] == pairs[start]) i++;
            if (i - start > bestCount) {
                bestCount = i - start;
                // The low 32 bits are the label; the high 32 bits are the superpixel.
                best = static_cast<int>(pairs[start] & 0xFFFFFFFFu);
            }
        }
        labels->val[sp - 1] = best;
    }
    return labels;
}

vekPoint vekGeometricCenter(const vekImage *obj) {
    requireImage(obj, "vekGeometricCenter", "Object Image");
    vekPoint centre;
    if (!objectMean(obj, &centre)) fatal("vekGeometricCenter", "Empty image");
    return centre;
}

// Returns the rounded mean if that voxel is nonzero. Otherwise it scans for the object voxel
// nearest to the rounded mean, as snapCentresToLabels does for many labels at once.
vekVoxel vekGeometricCenterVoxel(const vekImage *obj) {
    requireImage(obj, "vekGeometricCenterVoxel", "Object Image");
    vekPoint mean;
    if (!objectMean(obj, &mean)) fatal("vekGeometricCenterVoxel", "No object inside the image");
    const vekVoxel centre{static_cast<int>(std::round(mean.x)), static_cast<int>(std::round(mean.y)),
                          static_cast<int>(std::round(mean.z)), 0};
    if (vekImgVoxelVal(obj, centre) != 0) return centre;
    vekVoxel best = centre;
    std::int64_t best_dist = INT64_MAX;
    for (int p = 0; p < obj->n; p++) {
        if (obj->val[p] <= 0) continue;
        const vekVoxel u = voxelCoord(obj, p);
        const std::int64_t d = squaredDistance(u, centre);
        if (d < best_dist) {
            best_dist = d;
            best = u;
        }
    }
    return best;
}

// Computes the centres of all labels from one pass of sums, then moves those that miss their
// label. The array is indexed by label; entries of absent labels are not set by the loop.
vekVoxelArray *vekGeometricCenterVoxelsLabelImage(const vekImage *label_img) {
    constexpr const char *fn = "vekGeometricCenterVoxelsLabelImage";
    requireLabelImage(label_img, fn);
    const long nlabels = static_cast<long>(labelMaximum(label_img, fn)) + 1;
    const CoordinateSums s = sumCoordinates(label_img, nlabels, fn);
    vekVoxelArray *centres = vekCreateVoxelArray(nlabels);
    for (long l = 1; l < nlabels; l++) {
        if (s.count[l] == 0) continue;
        const auto c = static_cast<float>(s.count[l]);
        // Rounds to the nearest voxel: x coordinates 1 and 2 have mean 1.5 and give 2, where
        // vekGeometricCentersFromLabelImage gives 1.
        centres->val[l] = vekVoxel{static_cast<int>(std::round(static_cast<float>(s.x[l]) / c)),
                                   static_cast<int>(std::round(static_cast<float>(s.y[l]) / c)),
                                   static_cast<int>(std::round(static_cast<float>(s.z[l]) / c)), 0};
    }
    snapCentresToLabels(label_img, centres, fn);
    return centres;
}

// Differs from vekGeometricCenterVoxelsLabelImage in using integer division, which drops the
// fraction. The two can therefore return neighbouring voxels for the same label.
vekVoxelArray *vekGeometricCentersFromLabelImage(const vekImage *label_img) {
    constexpr const char *fn = "vekGeometricCentersFromLabelImage";
    requireLabelImage(label_img, fn);
    const long nlabels = static_cast<long>(labelMaximum(label_img, fn)) + 1;
    const CoordinateSums s = sumCoordinates(label_img, nlabels, fn);
    vekVoxelArray *centres = vekCreateVoxelArray(nlabels);
    vekVoxel *c = centres->val;
    const std::int64_t *x = s.x.get(), *y = s.y.get(), *z = s.z.get(), *count = s.count.get();
    const int nt = threadsFor(nlabels);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (long l = 1; l < nlabels; l++) {
        // Labels below the maximum may have no voxels; skipping them avoids dividing by zero.
        if (count[l] == 0) continue;
        c[l] = vekVoxel{static_cast<int>(x[l] / count[l]), static_cast<int>(y[l] / count[l]),
                        static_cast<int>(z[l] / count[l]), 0};
    }
    snapCentresToLabels(label_img, centres, fn);
    return centres;
}

// Measures the diagonal of the object's bounding box in voxels, without using the voxel size, and
// rounds it to an integer.
int vekObjectDiagonal(const vekImage *obj) {
    requireImage(obj, "vekObjectDiagonal", "Object Image");
    int lo[3] = {INT_MAX, INT_MAX, INT_MAX}, hi[3] = {INT_MIN, INT_MIN, INT_MIN};
    for (int p = 0; p < obj->n; p++) {
        if (obj->val[p] == 0) continue;
        const vekVoxel u = voxelCoord(obj, p);
        const int c[3] = {u.x, u.y, u.z};
        for (int i = 0; i < 3; i++) {
            lo[i] = std::min(lo[i], c[i]);
            hi[i] = std::max(hi[i], c[i]);
        }
    }
    // lo still at its starting value means that no object voxel was met.
    if (lo[0] == INT_MAX) return 0;
    float sum = 0.0f;
    for (int i = 0; i < 3; i++) {
        // The + 1 counts both end voxels, so a flat axis adds 1 to the sum. Sides 3, 4 and 1 give
        // the square root of 26, about 5.1, and the result is 5.
        const auto side = static_cast<float>(hi[i] - lo[i] + 1);
        sum += side * side;
    }
    return static_cast<int>(std::sqrt(sum) + 0.5f);
}

// Averages the squared distance to the centre separately on each axis, dividing by the count
// itself: x coordinates 1, 2 and 3 give 2/3. An image of zeros is stopped in vekGeometricCenter,
// before the division.
vekVector vekObjectAxesVariance(const vekImage *obj) {
    requireImage(obj, "vekObjectAxesVariance", "Object Image");
    const vekPoint c = vekGeometricCenter(obj);
    float vx = 0.0f, vy = 0.0f, vz = 0.0f;
    int count = 0;
    for (int p = 0; p < obj->n; p++) {
        if (obj->val[p] <= 0) continue;
        const vekVoxel u = voxelCoord(obj, p);
        const float dx = static_cast<float>(u.x) - c.x, dy = static_cast<float>(u.y) - c.y,
                    dz = static_cast<float>(u.z) - c.z;
        vx += dx * dx;
        vy += dy * dy;
        vz += dz * dz;
        count++;
    }
    const double inv = 1.0 / static_cast<double>(count);
    return vekVector{static_cast<float>(vx * inv), static_cast<float>(vy * inv), static_cast<float>(vz * inv)};
}

// Asks for each destination voxel which source voxel lands on it, using one map per axis. Content
// pushed past the border is lost, and uncovered voxels are not written.
vekImage *vekTranslateImageContent(const vekImage *img, vekVector disp) {
    constexpr const char *fn = "vekTranslateImageContent";
    requireImage(img, fn);
    const Buffer<int> mx = translationMap(img->xsize, disp.x, fn);
    const Buffer<int> my = translationMap(img->ysize, disp.y, fn);
    const Buffer<int> mz = translationMap(img->zsize, disp.z, fn);
    vekImage *out = vekCreateImageFromImage(img);
    const vekCopyImageVoxelFun copy = vekIsColorImage(img) ? vekCopyColorImageVoxel : vekCopyGrayImageVoxel;
    const int n = out->n;
    const int *sx = mx.get(), *sy = my.get(), *sz = mz.get();
    // Each destination voxel is written once, by the thread that owns it.
    const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int q = 0; q < n; q++) {
        const vekVoxel v = voxelCoord(out, q);
        const vekVoxel u{sx[v.x], sy[v.y], sz[v.z], 0};
        // One axis without a source is enough to leave the voxel alone; -1 must never reach copy
        // as a coordinate.
        if (u.x >= 0 && u.y >= 0 && u.z >= 0) copy(img, u, out, v);
    }
    return out;
}

// Moves everything nonzero as one body so that the centre of its bounding box lands on dst. Parts
// that would fall outside the image are cut off.
vekImage *vekTranslateObject(const vekImage *label_img, vekVoxel dst, vekVoxel *center_out) {
    requireLabelImage(label_img, "vekTranslateObject");
    int lo[3] = {INT_MAX, INT_MAX, INT_MAX}, hi[3] = {INT_MIN, INT_MIN, INT_MIN};
    for (int p = 0; p < label_img->n; p++) {
        if (label_img->val[p] == 0) continue;
        const vekVoxel u = voxelCoord(label_img, p);
        const int c[3] = {u.x, u.y, u.z};
        for (int i = 0; i < 3; i++) {
            lo[i] = std::min(lo[i], c[i]);
            hi[i] = std::max(hi[i], c[i]);
        }
    }
    vekImage *out = vekCreateImageFromImage(label_img);
    const bool empty = lo[0] == INT_MAX;
    // Integer division rounds down: a box from 2 to 5 has centre 3. With dst at 10 the offset is 7
    // and the box lands on 9 to 12. Without an object, the middle of the image is reported
    // instead.
    const vekVoxel c = empty ? vekVoxel{label_img->xsize / 2, label_img->ysize / 2, label_img->zsize / 2, 0}
                             : vekVoxel{(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2, 0};
    // Filled in before the early return, so the caller receives a centre for an empty image too.
    // Just x, y and z are set.
    if (center_out != nullptr) {
        center_out->x = c.x;
        center_out->y = c.y;
        center_out->z = c.z;
    }
    if (empty) return out;
    const vekCopyImageVoxelFun copy = vekIsColorImage(label_img) ? vekCopyColorImageVoxel : vekCopyGrayImageVoxel;
    const int ox = dst.x - c.x, oy = dst.y - c.y, oz = dst.z - c.z;
    for (int z = lo[2]; z <= hi[2]; z++) {
        for (int y = lo[1]; y <= hi[1]; y++) {
            for (int x = lo[0]; x <= hi[0]; x++) {
                const vekVoxel u{x, y, z, 0};
                // The box may also enclose background, which is skipped so that it does not
                // overwrite object voxels already copied.
                if (vekImgVoxelVal(label_img, u) == 0) continue;
                const vekVoxel v{x + ox, y + oy, z + oz, 0};
                if (vekValidVoxel(out, v)) copy(label_img, u, out, v);
            }
        }
    }
    return out;
}

// Answers all queries from a single distance transform instead of one search per voxel. Results
// keep the order of the input, and a voxel already on an object is its own answer.
vekVoxelArray *vekFindClosestObjectVoxels(const vekImage *label_img, const vekVoxelArray *voxels) {
    constexpr const char *fn = "vekFindClosestObjectVoxels";
    requireValues(voxels, fn, "Voxel Array");
    requireLabelImage(label_img, fn);
    const long n = voxels->n;
    // Checked before the transform, so bad input fails early and the parallel loop can index
    // without tests.
    for (long i = 0; i < n; i++) {
        const vekVoxel v = voxels->val[i];
        if (!vekValidVoxel(label_img, v)) {
            vekError("Voxel (%d, %d, %d) is outside the image domain", fn, v.x, v.y, v.z);
        }
    }
    // Every background voxel reached from an object border holds the border voxel its distance
    // came from.
    vekImage *rootImg = nullptr;
    const ImagePtr dist(vekEuclDistTrans(label_img, nullptr, VEK_EXTERIOR, &rootImg, nullptr, nullptr));
    // Wrapped after the call because vekEuclDistTrans fills rootImg in; from here on it is freed
    // together with dist.
    const ImagePtr root(rootImg);
    vekVoxelArray *out = vekCreateVoxelArray(n);
    const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (long i = 0; i < n; i++) {
        const vekVoxel v = voxels->val[i];
        const int p = vekGetVoxelIndex(label_img, v);
        const vekVoxel c = label_img->val[p] != 0 ? v : vekGetVoxelCoord(label_img, root->val[p]);
        out->val[i] = vekVoxel{c.x, c.y, c.z, 0};
    }
    return out;
}

// Splits the image into connected regions and returns a mask of the biggest one. A label made of
// separate pieces competes piece by piece, and the result holds 0 and 1, not the original label.
vekImage *vekExtractLargestObjectInLabelImage(const vekImage *label_img) {
    constexpr const char *fn = "vekExtractLargestObjectInLabelImage";
    requireLabelImage(label_img, fn);
    // An image with a single slice uses the planar adjacency, otherwise the spherical one.
    const AdjRelPtr A(label_img->zsize < 2 ? vekCircular(1.0f) : vekSpheric(1.0f));
    const ImagePtr regions(vekRelabelRegions(label_img, A.get()));
    const int n = label_img->n;
    // Clamping to 0 keeps the table size valid; the + 1 below gives region 0 its own entry.
    const int nregions = std::max(vekMaximumValue(regions.get()), 0);
    Buffer<int> count(allocArray<int>(static_cast<std::size_t>(nregions) + 1, fn));
    for (int p = 0; p < n; p++) {
        if (label_img->val[p] > 0) count[regions->val[p]]++;
    }
    // The first region with the largest count of positive voxels; none without such voxels.
    int best = 0;
    for (int r = 1; r <= nregions; r++) {
        // The strict comparison keeps the lower region number on a tie. The search starts from
        // entry 0, so a region must have more positive voxels than that entry to be chosen.
        if (count[r] > count[best]) best = r;
    }
    vekImage *out = vekCreateImage(label_img->xsize, label_img->ysize, label_img->zsize);
    if (best == 0) return out;
    const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) out->val[p] = regions->val[p] == best ? 1 : 0;
    return out;
}

} // extern "C"
