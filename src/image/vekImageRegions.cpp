/*
 * Finds the bounding boxes of objects and labels, and extracts, inserts, fills, crops and centres
 * rectangular regions of images. The extern "C" functions check their arguments and leave the
 * voxel work largely to shared helpers: boxOf scans for extents, copyBlock moves rows of values
 * and chroma, and forEachBoxVoxel visits the indices of a box. A box includes both of its ends, so
 * a side measures end - begin + 1, and clipping may leave end < begin, which the helpers take as
 * nothing to do. Arrays and images that are returned belong to the caller.
 */
#include "vekImageRegions.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "core/detail/fatal.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/records.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/voxel.hpp"
#include "vekDialog.h"
#include "vekImageFile.h"
#include "vekLabelImage.h"

namespace vek::detail {
namespace {

// Marks "no such voxel": a real voxel has no negative coordinate, so testing one coordinate for <
// 0 is enough to recognise it.
constexpr vekVoxel kNoVoxel{-1, -1, -1, 0};
// Begin and end are equal here, so end - begin + 1 gives 1 and not 0. Recognise this box by
// begin.x < 0, as extractGreyObject does, and not by its size.
constexpr vekBoundingBox kEmptyBox{kNoVoxel, kNoVoxel};

// Callers use this as a guard: since it does not return, the code after the check may rely on a
// begin voxel inside the image.
[[noreturn]] void badInitialPoint(const char *function, vekVoxel b, const vekImage *img) {
    // The function name follows the format directly and is not one of the values the format
    // prints; the other vekError and vekWarning calls keep the same order.
    vekError("Initial Point (%d, %d, %d) of the Bound. Box is not a valid pixel/voxel for image with size (%d, %d, %d)",
             function, b.x, b.y, b.z, img->xsize, img->ysize, img->zsize);
}

// The box, and optionally the truncated mean, of the voxels whose value qualifies; one pass in
// index order.
template <typename Qualifies>
vekBoundingBox boxOf(const vekImage *img, Qualifies qualifies, vekVoxel *gc_out) {
    // The limits start inverted, so the first qualifying voxel sets both ends without a special
    // case.
    int lo[3] = {INT_MAX, INT_MAX, INT_MAX}, hi[3] = {INT_MIN, INT_MIN, INT_MIN};
    // Sums are 64-bit because coordinates added up over a large object can exceed an int.
    std::int64_t sum[3] = {0, 0, 0}, count = 0;
    const int *val = img->val;
    // p advances with x, also past voxels that do not qualify, so it stays the index of (x, y, z)
    // as long as the loops keep x innermost and z outermost.
    int p = 0;
    for (int z = 0; z < img->zsize; z++) {
        for (int y = 0; y < img->ysize; y++) {
            for (int x = 0; x < img->xsize; x++, p++) {
                if (!qualifies(val[p])) continue;
                const int c[3] = {x, y, z};
                for (int i = 0; i < 3; i++) {
                    lo[i] = std::min(lo[i], c[i]);
                    hi[i] = std::max(hi[i], c[i]);
                    sum[i] += c[i];
                }
                count++;
            }
        }
    }
    // Must come before the division by count below; it also keeps the inverted start limits from
    // reaching the caller.
    if (count == 0) {
        if (gc_out != nullptr) *gc_out = kNoVoxel;
        return kEmptyBox;
    }
    // Integer division truncates: x coordinates 1, 2 and 2 sum to 5 and give 5 / 3 = 1. The result
    // is a mean position and may fall on a voxel that does not qualify.
    if (gc_out != nullptr) {
        *gc_out = vekVoxel{static_cast<int>(sum[0] / count), static_cast<int>(sum[1] / count),
                           static_cast<int>(sum[2] / count), 0};
    }
    return vekBoundingBox{vekVoxel{lo[0], lo[1], lo[2], 0}, vekVoxel{hi[0], hi[1], hi[2], 0}};
}

// The neutral chroma of an image's bit depth, 2^(depth - 1).
unsigned short neutralChromaOf(const vekImage *img) {
    const int depth = vekImageDepth(img);
    // The clamp keeps the shift within the 64-bit type for odd depths. A depth of 8 gives 256 / 2
    // = 128.
    return static_cast<unsigned short>((std::uint64_t{1} << std::clamp(depth, 1, 62)) / 2);
}

// Copies the block of roi starting at roi voxel r into target from target voxel t on, over n voxels
// per axis (every voxel involved lies inside its image). A colour target gets Y, Cb and Cr; from a
// grey roi its chroma becomes `neutral`, the target's neutral chroma.
void copyBlock(const vekImage *roi, vekVoxel r, vekImage *target, vekVoxel t, const int n[3], unsigned short neutral) {
    // An empty block ends here, before an index is computed; callers rely on this when roi and
    // target do not overlap.
    if (n[0] <= 0 || n[1] <= 0 || n[2] <= 0) return;
    const bool colour_target = vekIsColorImage(target);
    const bool colour_roi = vekIsColorImage(roi);
    for (int z = 0; z < n[2]; z++) {
        for (int y = 0; y < n[1]; y++) {
            // Voxels along x are adjacent in memory, so one index per row is enough and the whole
            // row is copied at once. Roi and target need separate indices because their row
            // lengths may differ.
            const int p = vekGetVoxelIndex(roi, vekVoxel{r.x, r.y + y, r.z + z, 0});
            const int q = vekGetVoxelIndex(target, vekVoxel{t.x, t.y + y, t.z + z, 0});
            std::copy_n(roi->val + p, n[0], target->val + q);
            // A grey target takes only the values, even from a colour roi, whose chroma is
            // dropped.
            if (!colour_target) continue;
            if (colour_roi) {
                std::copy_n(roi->Cb + p, n[0], target->Cb + q);
                std::copy_n(roi->Cr + p, n[0], target->Cr + q);
            } else {
                std::fill_n(target->Cb + q, n[0], neutral);
                std::fill_n(target->Cr + q, n[0], neutral);
            }
        }
    }
}

// The target's neutral chroma when a grey roi is written into a colour target (0 otherwise, unused).
unsigned short chromaForGreyRoi(const vekImage *roi, const vekImage *target) {
    return vekIsColorImage(target) && !vekIsColorImage(roi) ? neutralChromaOf(target) : 0;
}

// Writes roi into target with roi voxel r on target voxel t; only the overlap is written.
void insertByPosition(const vekImage *roi, vekVoxel r, vekImage *target, vekVoxel t) {
    // Target coordinate minus roi coordinate, the same for every voxel of the roi. With r.x = 2 on
    // t.x = 8 the offset is 6, so roi column 0 falls on target column 6.
    const int off[3] = {t.x - r.x, t.y - r.y, t.z - r.z};
    const int rsize[3] = {roi->xsize, roi->ysize, roi->zsize};
    const int tsize[3] = {target->xsize, target->ysize, target->zsize};
    int first[3], n[3];
    for (int i = 0; i < 3; i++) {
        // The overlap on one axis, as the half-open range [lo, hi) in target coordinates. Offset
        // 6, roi size 5 and target size 10 give [6, 10), so 4 voxels. Offset -3 gives [0, 2), so 2
        // voxels, read from roi coordinate 3 on.
        const std::int64_t lo = std::max<std::int64_t>(0, off[i]);
        const std::int64_t hi = std::min<std::int64_t>(tsize[i], std::int64_t{off[i]} + rsize[i]);
        first[i] = static_cast<int>(lo);
        // Without overlap hi falls below lo; the count is held at 0 so that copyBlock returns at
        // once.
        n[i] = static_cast<int>(std::max<std::int64_t>(0, hi - lo));
    }
    const vekVoxel tq{first[0], first[1], first[2], 0};
    const vekVoxel rq{first[0] - off[0], first[1] - off[1], first[2] - off[2], 0};
    copyBlock(roi, rq, target, tq, n, chromaForGreyRoi(roi, target));
}

// Clips bb to the domain of sizes (xs, ys, zs); an axis left without voxels gives end < begin.
vekBoundingBox clipToDomain(vekBoundingBox bb, int xs, int ys, int zs) {
    // On an axis of size 10, a box from 7 to 15 becomes 7 to 9, and one from 12 to 15 becomes 12
    // to 9, which is empty. Begin is not lowered and end is not raised, so an outside box cannot
    // turn into a border voxel.
    return vekBoundingBox{vekVoxel{std::max(bb.begin.x, 0), std::max(bb.begin.y, 0), std::max(bb.begin.z, 0), 0},
                          vekVoxel{std::min(bb.end.x, xs - 1), std::min(bb.end.y, ys - 1), std::min(bb.end.z, zs - 1), 0}};
}

// Lowers the end coordinates of the fill functions that reach the image's size, with one warning
// per axis, and raises negative begin coordinates to 0.
vekBoundingBox fitFillBox(const vekImage *img, vekBoundingBox bb, const char *function) {
    // Only the begin is raised. A negative end stays as it is and falls below begin, so a box
    // wholly before the image fills nothing.
    bb.begin.x = std::max(bb.begin.x, 0);
    bb.begin.y = std::max(bb.begin.y, 0);
    bb.begin.z = std::max(bb.begin.z, 0);
    // A begin past the last voxel is left alone: lowering the end puts it below begin, and the box
    // becomes empty rather than moving to the border.
    if (bb.end.x >= img->xsize) {
        vekWarning("Bounding Box: end.x = %d out of Image Domain. Changing to %d\n", function, bb.end.x, img->xsize - 1);
        bb.end.x = img->xsize - 1;
    }
    if (bb.end.y >= img->ysize) {
        vekWarning("Bounding Box: end.y = %d out of Image Domain. Changing to %d\n", function, bb.end.y, img->ysize - 1);
        bb.end.y = img->ysize - 1;
    }
    if (bb.end.z >= img->zsize) {
        vekWarning("Bounding Box: end.z = %d out of Image Domain. Changing to %d\n", function, bb.end.z, img->zsize - 1);
        bb.end.z = img->zsize - 1;
    }
    return bb;
}

// Calls f(p) for every voxel index of the box (already inside the image), its slices shared among
// threads when the box is large.
template <typename F>
void forEachBoxVoxel(const vekImage *img, vekBoundingBox bb, bool parallel, F f) {
    // Has to precede the volume: two negative extents would multiply to a positive number.
    if (bb.end.x < bb.begin.x || bb.end.y < bb.begin.y || bb.end.z < bb.begin.z) return;
    const std::int64_t volume = std::int64_t{bb.end.x - bb.begin.x + 1} * (bb.end.y - bb.begin.y + 1) *
                                (bb.end.z - bb.begin.z + 1);
    // A serial caller passes a volume of 0, whatever the size of its box. With parallel set, f
    // runs on several threads at once, so it may write only to what belongs to its own index p.
    const int nt = threadsFor(parallel ? volume : 0);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int z = bb.begin.z; z <= bb.end.z; z++) {
        for (int y = bb.begin.y; y <= bb.end.y; y++) {
            // tby and tbz hold the index offsets of row y and slice z, so adding x gives the voxel
            // index without a multiplication.
            const int row = img->tby[y] + img->tbz[z];
            for (int x = bb.begin.x; x <= bb.end.x; x++) f(row + x);
        }
    }
}

// Copies the value plane of img's box from `from` on, of `size` voxels per axis, into out at the
// origin.
void copyValues(const vekImage *img, vekVoxel from, vekImage *out) {
    // The extent comes from out, so the caller must make sure that `from` plus the size of out
    // stays inside img. Chroma is not copied.
    for (int z = 0; z < out->zsize; z++) {
        for (int y = 0; y < out->ysize; y++) {
            const int p = vekGetVoxelIndex(img, vekVoxel{from.x, from.y + y, from.z + z, 0});
            const int q = vekGetVoxelIndex(out, vekVoxel{0, y, z, 0});
            std::copy_n(img->val + p, out->xsize, out->val + q);
        }
    }
}

vekImage *extractGreyObject(const vekImage *img, vekVoxel *pos) {
    // Only positive values define the object here, unlike vekMinBoundingBox, which also counts
    // negative ones. Zero or negative voxels inside the box are still copied.
    const vekBoundingBox bb = boxOf(img, [](int v) { return v > 0; }, nullptr);
    // Without a positive voxel the caller still gets an image it must free, of size 2 x 2 x 2,
    // with position (0, 0, 0). The position alone therefore does not tell that nothing was found.
    if (bb.begin.x < 0) {
        if (pos != nullptr) *pos = vekVoxel{0, 0, 0, 0};
        return vekCreateImage(2, 2, 2);
    }
    vekImage *out = vekCreateImage(bb.end.x - bb.begin.x + 1, bb.end.y - bb.begin.y + 1, bb.end.z - bb.begin.z + 1);
    copyVoxelSizes(img, out);
    copyValues(img, bb.begin, out);
    if (pos != nullptr) *pos = vekVoxel{bb.begin.x, bb.begin.y, bb.begin.z, 0};
    return out;
}

// The image of entry i of a file set. The path goes to the reader as an argument, never as its
// format, so that a '%' in a file name stays a '%'.
vekImage *readEntry(const vekFileSet *img_set, long i) {
    return vekReadImageByExt("%s", img_set->files[i]->path);
}

// One box per file of a set, boxOfImage(image, centre or null) of each file's image, and the
// centres into *gc_out when it is not null. With `parallel` the files are shared among threads:
// each file is a whole read, worth a thread from two files on; every worker reads and destroys its
// own images and writes only its files' entries.
template <typename BoxOfImage>
vekBoundingBox *boxesOfFiles(const vekFileSet *img_set, vekVoxel **gc_out, bool parallel, const char *function,
                             BoxOfImage boxOfImage) {
    requireFileSet(img_set, function);
    // A negative file count is treated as 0, so the loops do nothing and the cast to size_t cannot
    // wrap.
    const long n = std::max(img_set->n, 0L);
    const auto size = static_cast<std::size_t>(n);
    std::unique_ptr<vekBoundingBox, FreeDeleter> boxes(allocArray<vekBoundingBox>(size, function));
    Buffer<vekVoxel> centres(gc_out != nullptr ? allocArray<vekVoxel>(size, function) : nullptr);
    vekBoundingBox *box = boxes.get();
    vekVoxel *centre = centres.get();
    auto measure = [&](long i) {
        // The image lives for one call of measure, so each thread holds no more than one file's
        // image at a time.
        const ImagePtr img(readEntry(img_set, i));
        box[i] = boxOfImage(img.get(), centre != nullptr ? &centre[i] : nullptr);
    };
    if (parallel) {
        // Each file is a whole read: worth a thread of its own.
        const int nt = threadsFor(n * kWorkPerThread);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
        for (long i = 0; i < n; i++) measure(i);
    } else {
        // No parallel region at all: the caller's thread, in file order.
        for (long i = 0; i < n; i++) measure(i);
    }
    // Both arrays stay owned here until the last file has been measured; from now on the caller
    // must free them.
    if (gc_out != nullptr) *gc_out = centres.release();
    return boxes.release();
}

// One array of `ncols` entries per row, each freed with free(), owned until released.
template <typename T>
class Rows {
  public:
    // Delegating, so that the rows made so far are freed when a later one cannot be allocated.
    Rows(long nrows, long ncols, const char *function) : Rows(nrows, function) {
        for (long r = 0; r < nrows; r++) rows_[r] = allocArray<T>(static_cast<std::size_t>(ncols), function);
    }
    ~Rows() {
        // After release() the pointer is null and the rows belong to someone else, so nothing may
        // be freed here.
        if (rows_ == nullptr) return;
        // Runs over all rows, also when the constructor stopped part-way. Entries without a row
        // have to be null, which free() ignores.
        for (long r = 0; r < nrows_; r++) std::free(rows_[r]);
        std::free(rows_);
    }
    // A copy would free the same rows a second time.
    Rows(const Rows &) = delete;
    Rows &operator=(const Rows &) = delete;

    T *operator[](long r) const { return rows_[r]; }
    // Hands over the outer array and its rows together: the caller frees each row first and then
    // the array. The object must not be indexed afterwards.
    T **release() { return std::exchange(rows_, nullptr); }

  private:
    // Makes the outer array only. Once this constructor has finished, the object counts as
    // constructed, so an exception in the delegating one runs the destructor.
    Rows(long nrows, const char *function)
        : rows_(allocArray<T *>(static_cast<std::size_t>(nrows), function)), nrows_(nrows) {}

    T **rows_;
    long nrows_;
};

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

vekBoundingBox vekMinBoundingBox(const vekImage *img, vekVoxel *gc_out) {
    requireImage(img, "vekMinBoundingBox");
    // Negative values count as object voxels too; only 0 is background.
    return boxOf(img, [](int v) { return v != 0; }, gc_out);
}

vekBoundingBox vekMinObjectBoundingBox(const vekImage *img, int obj_label, vekVoxel *gc_out) {
    requireImage(img, "vekMinObjectBoundingBox");
    // Any label may be asked for, including 0, which gives the box of the background.
    // vekMinLabelsBoundingBox skips label 0 instead.
    return boxOf(img, [obj_label](int v) { return v == obj_label; }, gc_out);
}

vekBoundingBox *vekMinLabelsBoundingBox(const vekImage *label_img, const vekIntArray *labels, vekVoxelArray **gc_out) {
    constexpr const char *fn = "vekMinLabelsBoundingBox";
    requireImage(label_img, fn);
    requireValues(labels, fn, "Label Array");
    const long nlist = std::max(labels->n, 0L);
    auto *boxes = allocArray<vekBoundingBox>(static_cast<std::size_t>(nlist), fn);
    std::unique_ptr<vekBoundingBox, FreeDeleter> owned(boxes);
    // Coordinate sums and counts per list entry, for the centres.
    Buffer<std::int64_t> sums(allocArray<std::int64_t>(3 * static_cast<std::size_t>(nlist), fn));
    // The scan only adds to the sums and counts, so they must start at zero; a count still 0
    // afterwards means that the label was not seen.
    Buffer<std::int64_t> counts(allocArray<std::int64_t>(static_cast<std::size_t>(nlist), fn));
    // A dense table from label to its place in the list, over the labels that can occur: the
    // nonzero listed labels within the image's value range. A label listed twice keeps its last
    // place.
    int vmin = 0, vmax = 0;
    // The image's value range bounds the table: a listed label outside it cannot occur, and
    // leaving it out keeps one huge label from inflating the table.
    vekMinMaxValues(label_img, &vmin, &vmax);
    long lo = LONG_MAX, hi = LONG_MIN;
    for (long i = 0; i < nlist; i++) {
        const int l = labels->val[i];
        boxes[i] = vekBoundingBox{vekVoxel{INT_MAX, INT_MAX, INT_MAX, 0}, vekVoxel{INT_MIN, INT_MIN, INT_MIN, 0}};
        if (l == 0 || l < vmin || l > vmax) continue;
        lo = std::min<long>(lo, l);
        hi = std::max<long>(hi, l);
    }
    // Fails when no listed label can occur in the image. The scan is then skipped and each box
    // turns into kEmptyBox below.
    if (lo <= hi) {
        const auto size = static_cast<std::size_t>(hi - lo + 1);
        Buffer<int> place(allocArray<int>(size, fn));
        // -1 marks values between lo and hi that are not in the list. Labels {3, 0, 7, 3} in an
        // image with values 0 to 7 give lo = 3, hi = 7 and the table {3, -1, -1, -1, 2}; list
        // entry 0 is overruled by entry 3 and ends up with an empty box.
        std::fill_n(place.get(), size, -1);
        for (long i = 0; i < nlist; i++) {
            const long l = labels->val[i];
            // Labels skipped in the first loop must be skipped here as well, or they would index
            // outside the table.
            if (l != 0 && l >= lo && l <= hi) place[static_cast<std::size_t>(l - lo)] = static_cast<int>(i);
        }
        const int *val = label_img->val;
        int p = 0;
        for (int z = 0; z < label_img->zsize; z++) {
            for (int y = 0; y < label_img->ysize; y++) {
                for (int x = 0; x < label_img->xsize; x++, p++) {
                    const long v = val[p];
                    // The table covers lo to hi only, so this test must come before the lookup.
                    if (v < lo || v > hi) continue;
                    const int i = place[static_cast<std::size_t>(v - lo)];
                    if (i < 0) continue;
                    vekBoundingBox &b = boxes[i];
                    b.begin.x = std::min(b.begin.x, x);
                    b.begin.y = std::min(b.begin.y, y);
                    b.begin.z = std::min(b.begin.z, z);
                    b.end.x = std::max(b.end.x, x);
                    b.end.y = std::max(b.end.y, y);
                    b.end.z = std::max(b.end.z, z);
                    sums[3 * i] += x;
                    sums[3 * i + 1] += y;
                    sums[3 * i + 2] += z;
                    counts[i]++;
                }
            }
        }
    }
    for (long i = 0; i < nlist; i++) {
        // A begin.x still at its start value means no voxel was assigned to this entry.
        if (boxes[i].begin.x == INT_MAX) boxes[i] = kEmptyBox;
    }
    if (gc_out != nullptr) {
        // The truncated mean of each seen label's voxels, moved to the closest object voxel when it
        // holds no label; labels never seen keep (-1, -1, -1).
        long nseen = 0;
        for (long i = 0; i < nlist; i++) nseen += counts[i] > 0;
        // Holds means for the seen labels only, packed without gaps, so the search below gets no
        // undefined centres.
        const VoxelArrayPtr means(vekCreateVoxelArray(nseen));
        for (long i = 0, k = 0; i < nlist; i++) {
            if (counts[i] == 0) continue;
            const std::int64_t c = counts[i];
            means->val[k++] = vekVoxel{static_cast<int>(sums[3 * i] / c), static_cast<int>(sums[3 * i + 1] / c),
                                       static_cast<int>(sums[3 * i + 2] / c), 0};
        }
        const VoxelArrayPtr closest(vekFindClosestObjectVoxels(label_img, means.get()));
        vekVoxelArray *centres = vekCreateVoxelArray(nlist);
        // Spreads the packed results over the list again; k must advance exactly for the entries
        // that gave a mean above. Counts {4, 0, 2} give two means: entry 0 takes closest 0, entry
        // 1 gets kNoVoxel and entry 2 takes closest 1.
        for (long i = 0, k = 0; i < nlist; i++) centres->val[i] = counts[i] > 0 ? closest->val[k++] : kNoVoxel;
        *gc_out = centres;
    }
    return owned.release();
}

vekBoundingBox *vekAllMinBoundingBox(const vekFileSet *img_set, vekVoxel **gc_out) {
    return boxesOfFiles(img_set, gc_out, true, "vekAllMinBoundingBox",
                        [](const vekImage *img, vekVoxel *gc) { return vekMinBoundingBox(img, gc); });
}

vekBoundingBox *vekAllMinObjectBoundingBox(const vekFileSet *img_set, int obj_label, vekVoxel **gc_out) {
    // Passes false for parallel, so files are read one after another on the caller's thread,
    // unlike vekAllMinBoundingBox.
    return boxesOfFiles(img_set, gc_out, false, "vekAllMinObjectBoundingBox",
                        [obj_label](const vekImage *img, vekVoxel *gc) {
                            return vekMinObjectBoundingBox(img, obj_label, gc);
                        });
}

vekBoundingBox **vekAllMinLabelsBoundingBox(const vekFileSet *img_set, const vekIntArray *labels,
                                            vekVoxel ***gc_out) {
    constexpr const char *fn = "vekAllMinLabelsBoundingBox";
    requireFileSet(img_set, fn);
    requireValues(labels, fn, "Label Array");
    const long nfiles = std::max(img_set->n, 0L);
    const long nlabels = std::max(labels->n, 0L);
    // Indexed by label first and file second, the reverse of the order in which the results
    // arrive: each file yields one box per label, and these are spread over the rows.
    Rows<vekBoundingBox> boxes(nlabels, nfiles, fn);
    // Without a caller for the centres they are not computed: each would cost a distance transform.
    std::optional<Rows<vekVoxel>> centres;
    if (gc_out != nullptr) centres.emplace(nlabels, nfiles, fn);
    for (long f = 0; f < nfiles; f++) {
        const ImagePtr img(readEntry(img_set, f));
        // Stays null when no centres are wanted; otherwise vekMinLabelsBoundingBox stores a new
        // array here, which fileCentres takes over and frees at the end of the round.
        vekVoxelArray *found = nullptr;
        const std::unique_ptr<vekBoundingBox, FreeDeleter> fileBoxes(
            vekMinLabelsBoundingBox(img.get(), labels, centres ? &found : nullptr));
        const VoxelArrayPtr fileCentres(found);
        for (long l = 0; l < nlabels; l++) {
            boxes[l][f] = fileBoxes.get()[l];
            if (centres) (*centres)[l][f] = fileCentres->val[l];
        }
    }
    // Ownership passes to the caller only after the last file, so an exception while reading one
    // still frees the rows.
    if (gc_out != nullptr) *gc_out = centres->release();
    return boxes.release();
}

vekImage *vekExtractROI(const vekImage *img, vekBoundingBox bb) {
    constexpr const char *fn = "vekExtractROI";
    requireImage(img, fn);
    // Only the end of the box may lie outside the image; a bad begin is an error, not something to
    // clip.
    if (!vekValidVoxel(img, bb.begin)) badInitialPoint(fn, bb.begin, img);
    vekVoxel end = bb.end;
    if (!vekValidVoxel(img, end)) {
        vekWarning("The ROI Image DOES NOT fit entirely inside the Image.\nIt will copied/inserted what it is possible", fn);
        // Only the upper side is clipped. A begin.x of 4 and an end.x of 12 in an image 10 wide
        // give columns 4 to 9, so a width of 6. A negative end is left for the size check below.
        end.x = std::min(end.x, img->xsize - 1);
        end.y = std::min(end.y, img->ysize - 1);
        end.z = std::min(end.z, img->zsize - 1);
    }
    const int xs = end.x - bb.begin.x + 1, ys = end.y - bb.begin.y + 1, zs = end.z - bb.begin.z + 1;
    // An end one voxel before begin gives size 0 and passes as an empty region; an end further
    // back is an error.
    if (xs < 0 || ys < 0 || zs < 0) {
        vekError("The box (%d, %d, %d)-(%d, %d, %d) has a negative size", fn, bb.begin.x, bb.begin.y, bb.begin.z,
                 end.x, end.y, end.z);
    }
    const bool colour = vekIsColorImage(img);
    vekImage *out = colour ? vekCreateColorImage(xs, ys, zs, vekImageDepth(img)) : vekCreateImage(xs, ys, zs);
    copyVoxelSizes(img, out);
    const int n[3] = {xs, ys, zs};
    // The output has chroma exactly when the image has, so the neutral value is not used and 0
    // will do.
    copyBlock(img, bb.begin, out, vekVoxel{0, 0, 0, 0}, n, 0);
    return out;
}

void vekInsertROI(const vekImage *roi, vekImage *target, vekVoxel begin) {
    constexpr const char *fn = "vekInsertROI";
    requireImage(roi, fn, "ROI Image");
    requireImage(target, fn, "Source Image");
    if (!vekValidVoxel(target, begin)) badInitialPoint(fn, begin, target);
    // The last target voxel the roi would reach, in 64 bits so that begin plus size cannot
    // overflow before it is compared.
    const std::int64_t ex = std::int64_t{begin.x} + roi->xsize - 1, ey = std::int64_t{begin.y} + roi->ysize - 1,
                       ez = std::int64_t{begin.z} + roi->zsize - 1;
    if (ex >= target->xsize || ey >= target->ysize || ez >= target->zsize) {
        vekWarning("The ROI Image DOES NOT fit entirely inside the Target Image.\nIt will copied/inserted what it is "
                   "possible",
                   fn);
    }
    // With begin.x = 7, a roi 5 wide and a target 10 wide, ex is 11, is cut to 9 and leaves 3
    // columns.
    const int n[3] = {static_cast<int>(std::min<std::int64_t>(ex, target->xsize - 1) - begin.x + 1),
                      static_cast<int>(std::min<std::int64_t>(ey, target->ysize - 1) - begin.y + 1),
                      static_cast<int>(std::min<std::int64_t>(ez, target->zsize - 1) - begin.z + 1)};
    copyBlock(roi, vekVoxel{0, 0, 0, 0}, target, begin, n, chromaForGreyRoi(roi, target));
}

void vekInsertROIByPosition(const vekImage *roi, vekVoxel roi_pos, vekImage *target, vekVoxel target_pos) {
    constexpr const char *fn = "vekInsertROIByPosition";
    requireImage(roi, fn, "ROI Image");
    requireImage(target, fn, "Source Image");
    // Neither position has to lie inside its image: insertByPosition works from their difference
    // and drops, without a warning, what falls outside the target.
    insertByPosition(roi, roi_pos, target, target_pos);
}

void vekInsertROIByCenter(const vekImage *roi, vekImage *target) {
    constexpr const char *fn = "vekInsertROIByCenter";
    requireImage(roi, fn, "ROI Image");
    requireImage(target, fn, "Source Image");
    // The halves are rounded down: a roi of size 4 in a target of size 9 puts voxel 2 on voxel 4
    // and covers 2 to 5. A roi larger than the target is cut on both sides.
    insertByPosition(roi, vekVoxel{roi->xsize / 2, roi->ysize / 2, roi->zsize / 2, 0}, target,
                     vekVoxel{target->xsize / 2, target->ysize / 2, target->zsize / 2, 0});
}

vekImage *vekCopyImageROI(const vekImage *img, vekBoundingBox bb) {
    requireImage(img, "vekCopyImageROI", "Source Image");
    // The output keeps the size of the input, so one index p is valid in both. Only values inside
    // the box are written below.
    vekImage *out = newImageLike(img);
    const vekBoundingBox clipped = clipToDomain(bb, img->xsize, img->ysize, img->zsize);
    const int *src = img->val;
    int *dst = out->val;
    forEachBoxVoxel(img, clipped, false, [src, dst](int p) { dst[p] = src[p]; });
    return out;
}

vekImage *vekSelectRegionOfInterest(int xsize, int ysize, int zsize, vekVoxel start, vekVoxel end) {
    requireImageSizes(xsize, ysize, zsize, "vekSelectRegionOfInterest");
    vekImage *img = vekCreateImage(xsize, ysize, zsize);
    const vekBoundingBox bb = clipToDomain(vekBoundingBox{start, end}, xsize, ysize, zsize);
    // Each extent is held at 0 or more, so an empty box gives volume 0 and not a product of
    // negative numbers.
    const std::int64_t volume = std::int64_t{std::max(bb.end.x - bb.begin.x + 1, 0)} *
                                std::max(bb.end.y - bb.begin.y + 1, 0) * std::max(bb.end.z - bb.begin.z + 1, 0);
    // Each thread fills its own columns x.
    const int nt = threadsFor(volume);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int x = bb.begin.x; x <= bb.end.x; x++) {
        for (int z = bb.begin.z; z <= bb.end.z; z++)
            for (int y = bb.begin.y; y <= bb.end.y; y++) vekImgVal(img, x, y, z) = 1;
    }
    return img;
}

void vekFillBoundingBoxInImage(vekImage *img, vekBoundingBox bb, int value) {
    requireImage(img, "vekFillBoundingBoxInImage");
    // The box may reach outside the image on any side. vekSetImageBoundingBoxValue, in contrast,
    // treats a begin outside as an error.
    const vekBoundingBox fit = fitFillBox(img, bb, "vekFillBoundingBoxInImage");
    int *val = img->val;
    forEachBoxVoxel(img, fit, true, [val, value](int p) { val[p] = value; });
}

void vekFillBoundingBoxInColorImage(vekImage *img, vekBoundingBox bb, vekColor YCbCr) {
    constexpr const char *fn = "vekFillBoundingBoxInColorImage";
    requireImage(img, fn);
    if (!vekIsColorImage(img)) fatal(fn, "Input image is not a Color Image");
    // Comes after the colour check, because the fill writes to Cb and Cr, which a grey image does
    // not have.
    const vekBoundingBox fit = fitFillBox(img, bb, fn);
    int *val = img->val;
    unsigned short *cb = img->Cb, *cr = img->Cr;
    const int y = YCbCr.val[0];
    const auto b = static_cast<unsigned short>(YCbCr.val[1]), r = static_cast<unsigned short>(YCbCr.val[2]);
    forEachBoxVoxel(img, fit, true, [=](int p) {
        val[p] = y;
        cb[p] = b;
        cr[p] = r;
    });
}

void vekSetImageBoundingBoxValue(vekImage *img, vekBoundingBox bb, int value) {
    constexpr const char *fn = "vekSetImageBoundingBoxValue";
    requireImage(img, fn);
    if (!vekValidVoxel(img, bb.begin)) badInitialPoint(fn, bb.begin, img);
    if (!vekValidVoxel(img, bb.end)) {
        vekWarning("Final Point (%d, %d, %d) of the Bound. Box is not a valid pixel/voxel for image with size (%d, %d, "
                   "%d).\n It will copied/inserted what it is possible",
                   fn, bb.end.x, bb.end.y, bb.end.z, img->xsize, img->ysize, img->zsize);
        // bb is a copy, so the caller's box does not change. An end that is negative stays so, and
        // forEachBoxVoxel then writes nothing.
        bb.end.x = std::min(bb.end.x, img->xsize - 1);
        bb.end.y = std::min(bb.end.y, img->ysize - 1);
        bb.end.z = std::min(bb.end.z, img->zsize - 1);
    }
    int *val = img->val;
    forEachBoxVoxel(img, bb, false, [val, value](int p) { val[p] = value; });
}

void vekSetRectangularBoxFrame(vekImage *img, int sx, int sy, int sz, int value) {
    requireImage(img, "vekSetRectangularBoxFrame");
    // A planar image has a single slice, and a frame in z would leave nothing inside it.
    if (!vekIs3DImage(img)) sz = 0;
    const vekVoxel begin{sx, sy, sz, 0};
    // A frame of sx = 2 in an image 10 wide keeps columns 2 to 7. The begin must be a valid voxel,
    // or vekExtractROI reports an error.
    const vekBoundingBox inner{begin, vekVoxel{img->xsize - 1 - sx, img->ysize - 1 - sy, img->zsize - 1 - sz, 0}};
    // The inside has to be saved before vekSetImage overwrites the whole image; it is put back at
    // the same begin afterwards.
    ImagePtr kept(vekExtractROI(img, inner));
    vekSetImage(img, value);
    vekInsertROI(kept.get(), img, begin);
}

void vekSetFrame(vekImage *img, int sz, int value) {
    requireImage(img, "vekSetFrame");
    vekSetRectangularBoxFrame(img, sz, sz, sz, value);
}

vekImage *vekCropImage(const vekImage *img, int dx, int dy, int dz) {
    requireImage(img, "vekCropImage");
    const bool three_d = vekIs3DImage(img);
    if (!three_d) dz = 0;
    // Taken in 64 bits so that twice a large margin cannot overflow. Width 10 with dx = 3 leaves 4
    // columns, from 3 to 6.
    const std::int64_t xs = img->xsize - 2 * std::int64_t{dx}, ys = img->ysize - 2 * std::int64_t{dy};
    const std::int64_t zs = three_d ? img->zsize - 2 * std::int64_t{dz} : 1;
    // A size of exactly 0 is let through and gives an empty image; only margins that overlap or
    // are negative are errors.
    if (dx < 0 || dy < 0 || dz < 0 || xs < 0 || ys < 0 || zs < 0) {
        vekError("Cannot crop (%d, %d, %d) voxels from both ends of an image of size (%d, %d, %d)", "vekCropImage", dx,
                 dy, dz, img->xsize, img->ysize, img->zsize);
    }
    const int n[3] = {static_cast<int>(xs), static_cast<int>(ys), static_cast<int>(zs)};
    vekImage *out;
    // Chroma is kept for planar colour images only; the other branch copies just the values.
    if (!three_d && vekIsColorImage(img)) {
        out = vekCreateColorImage(n[0], n[1], n[2], vekImageDepth(img));
        copyBlock(img, vekVoxel{dx, dy, 0, 0}, out, vekVoxel{0, 0, 0, 0}, n, 0);
    } else {
        out = vekCreateImage(n[0], n[1], n[2]);
        if (n[0] > 0 && n[1] > 0 && n[2] > 0) copyValues(img, vekVoxel{dx, dy, dz, 0}, out);
    }
    copyVoxelSizes(img, out);
    return out;
}

vekImage *vekCrop2DImageByBorder(const vekImage *img, int border) {
    requireImage(img, "vekCrop2DImageByBorder");
    const std::int64_t xs = img->xsize - 2 * std::int64_t{border}, ys = img->ysize - 2 * std::int64_t{border};
    if (border < 0 || xs < 0 || ys < 0) {
        vekError("Cannot crop %d voxels from both ends of an image of size (%d, %d, %d)", "vekCrop2DImageByBorder", border,
                 img->xsize, img->ysize, img->zsize);
    }
    vekImage *out = vekCreateImage(static_cast<int>(xs), static_cast<int>(ys), img->zsize);
    copyVoxelSizes(img, out);
    const bool colour = vekIsColorImage(img);
    if (colour) {
        // copyBlock writes into Cb and Cr of a colour target, so both planes must be in place
        // before the copy. They belong to the image from here on.
        out->Cb = allocArray<unsigned short>(static_cast<std::size_t>(out->n), "vekCrop2DImageByBorder");
        out->Cr = allocArray<unsigned short>(static_cast<std::size_t>(out->n), "vekCrop2DImageByBorder");
    }
    // Every slice is cropped alike: a volume keeps its z extent with all of its slices.
    const int n[3] = {out->xsize, out->ysize, img->zsize};
    copyBlock(img, vekVoxel{border, border, 0, 0}, out, vekVoxel{0, 0, 0, 0}, n, 0);
    return out;
}

vekImage *vekExtractGreyObject(const vekImage *img) {
    requireImage(img, "vekExtractGreyObject");
    return extractGreyObject(img, nullptr);
}

vekImage *vekExtractGreyObjectPos(const vekImage *img, vekVoxel *pos) {
    requireImage(img, "vekExtractGreyObjectPos");
    return extractGreyObject(img, pos);
}

vekImage *vekLooseImage(const vekImage *img, int xsize, int ysize, int zsize) {
    requireImage(img, "vekLooseImage");
    const vekVoxel c = vekGeometricCenterVoxel(img);
    vekImage *canvas = vekCreateImage(xsize, ysize, zsize);
    copyVoxelSizes(img, canvas);
    // Shifts the centre voxel of img onto voxel (size - 1) / 2 of the canvas. With c.x = 2 and a
    // canvas 9 wide, ox is 4 - 2 = 2. The shift is negative when the canvas is the smaller one.
    const int ox = (xsize - 1) / 2 - c.x, oy = (ysize - 1) / 2 - c.y, oz = (zsize - 1) / 2 - c.z;
    int p = 0;
    for (int z = 0; z < img->zsize; z++) {
        for (int y = 0; y < img->ysize; y++) {
            for (int x = 0; x < img->xsize; x++, p++) {
                const vekVoxel v{x + ox, y + oy, z + oz, 0};
                // Voxels that land outside the canvas are dropped, so a small canvas crops the
                // image around its centre.
                if (vekValidVoxel(canvas, v)) vekImgVoxelVal(canvas, v) = img->val[p];
            }
        }
    }
    return canvas;
}

void vekCenterImages(const vekImage *image1, const vekImage *image2, vekImage **out1, vekImage **out2) {
    requireImage(image1, "vekCenterImages", "First Image");
    requireImage(image2, "vekCenterImages", "Second Image");
    requireArg(out1, "First Output", "vekCenterImages");
    requireArg(out2, "Second Output", "vekCenterImages");
    ImagePtr obj1(vekExtractGreyObject(image1));
    ImagePtr obj2(vekExtractGreyObject(image2));
    // Both outputs share one size, taken per axis from the larger object, so that neither is
    // cropped. Widths 20 and 31 give 36.
    const int xs = std::max(obj1->xsize, obj2->xsize) + 5;
    const int ys = std::max(obj1->ysize, obj2->ysize) + 5;
    // Planar objects stay planar: a margin in z is for volumes only.
    const int zmax = std::max(obj1->zsize, obj2->zsize);
    const int zs = zmax > 1 ? zmax + 5 : zmax;
    // Kept in an owning pointer while the second canvas is made, so that it is freed if that step
    // throws.
    ImagePtr loose1(vekLooseImage(obj1.get(), xs, ys, zs));
    *out2 = vekLooseImage(obj2.get(), xs, ys, zs);
    *out1 = loose1.release();
}

void vekInsertObject(const vekImage *bin, vekImage *label_img, int value, vekVoxel pos) {
    constexpr const char *fn = "vekInsertObject";
    requireImage(bin, fn);
    requireImage(label_img, fn, "Label Image");
    // pos is where voxel (0, 0, 0) of bin lands, not the centre of the object.
    if (!vekValidVoxel(label_img, pos)) fatal(fn, "Invalid position for insertion");
    // Compares whole image sizes, not the object inside: bin is refused when larger on any axis,
    // even if its nonzero voxels would fit.
    if (bin->xsize > label_img->xsize || bin->ysize > label_img->ysize || bin->zsize > label_img->zsize) {
        fatal(fn, "Object cannot be inserted");
    }
    int p = 0;
    for (int z = 0; z < bin->zsize; z++) {
        for (int y = 0; y < bin->ysize; y++) {
            for (int x = 0; x < bin->xsize; x++, p++) {
                // Zero voxels of bin leave the label image as it is, so existing labels around the
                // object survive.
                if (bin->val[p] == 0) continue;
                const vekVoxel v{pos.x + x, pos.y + y, pos.z + z, 0};
                // The size check does not cover the position: a bin that fits can still reach past
                // the far sides from pos, and that part is dropped.
                if (vekValidVoxel(label_img, v)) vekImgVoxelVal(label_img, v) = value;
            }
        }
    }
}

vekImage *vekCreateCuboid(int xsize, int ysize, int zsize, float perc, int value) {
    // Written as a negated range test so that NaN, which fails every comparison, is rejected too.
    if (!(perc >= 0.0f && perc <= 1.0f)) {
        vekError("Invalid percentage %f... Try [0,1]", "vekCreateCuboid", static_cast<double>(perc));
    }
    vekImage *img = vekCreateImage(xsize, ysize, zsize);
    const int size[3] = {xsize, ysize, zsize};
    int first[3], last[3];
    for (int i = 0; i < 3; i++) {
        const auto s = static_cast<float>(size[i]);
        // Half of the part left over goes in front, rounded down. Size 10 with perc 0.5 leaves 5,
        // so first is 2, and 5 filled voxels end at 6.
        first[i] = static_cast<int>((1.0f - perc) * s) / 2;
        // Rounding up keeps at least one voxel per axis for a perc above 0, so a planar image
        // keeps its slice. With perc 0, size 10 gives first 5 and last 4, an empty box. The upper
        // limit keeps the box inside the image.
        last[i] = std::min(first[i] + static_cast<int>(std::ceil(s * perc)) - 1, size[i] - 1);
    }
    const vekBoundingBox bb{vekVoxel{first[0], first[1], first[2], 0}, vekVoxel{last[0], last[1], last[2], 0}};
    int *val = img->val;
    forEachBoxVoxel(img, bb, false, [val, value](int p) { val[p] = value; });
    return img;
}

bool vekAdjacentVoxels(const vekImage *img, const vekAdjRel *A, vekVoxel u, vekVoxel v) {
    requireAdjRel(A, "vekAdjacentVoxels");
    (void)img;
    for (int i = 0; i < A->n; i++) {
        // Compares the step from u to v, so swapping them matters if the relation lacks the
        // opposite step. A voxel is adjacent to itself only if the relation lists (0, 0, 0).
        // Neither voxel is checked against the image.
        if (v.x - u.x == A->dx[i] && v.y - u.y == A->dy[i] && v.z - u.z == A->dz[i]) return true;
    }
    return false;
}

} // extern "C"
