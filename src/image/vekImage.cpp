/*
 * Creates, copies, compares, measures and reframes voxel images whose values sit in one contiguous
 * array, x fastest, then y, then z. Creation runs through one record builder that checks the sizes
 * and fills the row and slice offset tables; val is allocated or adopted afterwards, and the
 * chroma and alpha planes stay null until a setter or copy needs them. Public functions check
 * their arguments first and then hand the work to the small helpers at the top, such as the
 * min/max scan, the neighbour visitor and the row copier. Results returned as images or arrays
 * belong to the caller, and images are released through the destroy functions here.
 */
#include "vekImage.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/detail/ctext.hpp"
#include "core/detail/fatal.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/frame.hpp"
#include "image/detail/labels.hpp"
#include "image/detail/voxel.hpp"
#include "vekColor.h"
#include "vekCommon.h"
#include "vekDialog.h"
#include "vekMemory.h"
#include "vekSort.h"

namespace vek::detail {
namespace {

// Errors found while building a record or its val array are reported under this name, whichever
// public function asked for the image.
constexpr const char *kCreate = "vekCreateImage";

// The record with its offset tables, val left to the caller. Sizes are checked in 64 bits so that
// a product past INT_MAX cannot wrap into a small, valid-looking image.
vekImage *createRecord(std::int64_t xsize, std::int64_t ysize, std::int64_t zsize) {
    if (xsize < 0 || ysize < 0 || zsize < 0 || xsize > INT_MAX || ysize > INT_MAX || zsize > INT_MAX) {
        fatal(kCreate, "Cannot allocate memory space");
    }
    // Each factor is below 2^31, so the first product fits in 62 bits; stop before the second
    // can overflow.
    const std::int64_t plane = xsize * ysize;
    // Dividing INT_MAX instead of multiplying keeps the test itself from overflowing. For 2048 x
    // 1024 x 1024, plane is 2097152 and INT_MAX / 1024 is 2097151, so the image is refused: its
    // 2^31 voxels would not fit n. The zsize test avoids a division by zero for an image without
    // slices.
    if (plane > INT_MAX || (zsize != 0 && plane > INT_MAX / zsize)) {
        fatal(kCreate, "Cannot allocate memory space");
    }
    // Only the fields set below get a value here. The chroma and alpha pointers must start null,
    // because later code reads a null plane as absent, so this relies on allocArray returning
    // zeroed memory.
    vekImage *img = allocArray<vekImage>(1, kCreate);
    img->xsize = static_cast<int>(xsize);
    img->ysize = static_cast<int>(ysize);
    img->zsize = static_cast<int>(zsize);
    img->n = static_cast<int>(plane * zsize);
    img->dx = img->dy = img->dz = 1.0f;
    img->tby = allocArray<int>(static_cast<std::size_t>(ysize), kCreate);
    img->tbz = allocArray<int>(static_cast<std::size_t>(zsize), kCreate);
    // With both tables, voxel (x, y, z) lies at x + tby[y] + tbz[z]. A 4 x 3 x 2 image gets tby =
    // {0, 4, 8} and tbz = {0, 12}, so voxel (1, 2, 1) is at index 21. The size checks above keep
    // these products within int.
    for (int y = 0; y < img->ysize; y++) img->tby[y] = y * img->xsize;
    for (int z = 0; z < img->zsize; z++) img->tbz[z] = z * static_cast<int>(plane);
    return img;
}

// Takes 64-bit sizes so that callers who compute them, as the frame functions do, can pass a sum
// past INT_MAX or a negative difference and have createRecord refuse it instead of narrowing it
// first.
vekImage *createImage(std::int64_t xsize, std::int64_t ysize, std::int64_t zsize) {
    vekImage *img = createRecord(xsize, ysize, zsize);
    img->val = allocArray<int>(static_cast<std::size_t>(img->n), kCreate);
    return img;
}

// Returns a plane of img->n samples holding value, to be owned by the image it is stored in. A
// zero value skips the fill, which rests on allocArray returning zeroed memory.
unsigned short *newPlane(const vekImage *img, unsigned short value, const char *function) {
    auto *plane = allocArray<unsigned short>(static_cast<std::size_t>(img->n), function);
    if (value != 0) std::fill(plane, plane + img->n, value);
    return plane;
}

void fillPlane(unsigned short *plane, int n, unsigned short value) { std::fill(plane, plane + n, value); }

// Extremes of a contiguous buffer; the simd reduction keeps the scan at memory bandwidth.
template <typename T>
void minMaxOf(const T *v, int n, int &mn, int &mx) {
    // Each bound starts at the opposite extreme so that the first sample replaces both. With n ==
    // 0 nothing does, and the caller receives mn = INT_MAX and mx = INT_MIN; vekImageDepth has to
    // correct for that.
    int lo = INT_MAX, hi = INT_MIN;
#pragma omp simd reduction(min : lo) reduction(max : hi)
    for (int i = 0; i < n; i++) {
        lo = std::min(lo, static_cast<int>(v[i]));
        hi = std::max(hi, static_cast<int>(v[i]));
    }
    mn = lo;
    mx = hi;
}

// Passes the plane through so that the check can sit inside the argument list of minMaxOf, ahead
// of the first read of a chroma plane that a grey image lacks.
const unsigned short *requirePlane(const unsigned short *plane, const char *function) {
    if (plane == nullptr) fatal(function, "Image is grayscale");
    return plane;
}

// Visits the in-domain voxels of A around voxel p, in A's order.
template <typename F>
void forEachAdjacentValue(const vekImage *img, int p, const vekAdjRel *A, F &&f) {
    // p is not range-checked here, so callers must pass an index in [0, n).
    const vekVoxel u = voxelCoord(img, p);
    for (int i = 0; i < A->n; i++) {
        const vekVoxel v = adjacentVoxel(A, u, i);
        // Neighbours beyond the border are skipped, not clamped, so f runs fewer than A->n times
        // near an edge and possibly not at all. It receives the neighbour's value and then its
        // index.
        if (vekValidVoxel(img, v)) f(vekImgVoxelVal(img, v), vekGetVoxelIndex(img, v));
    }
}

// Labels index the per-label results: one entry per label 0..max (max + 1 must be countable).
int labelCount(const vekImage *label_img, const char *function) {
    // Label 0 has an entry too: a maximum label of 3 gives 4 entries. The INT_MAX test comes
    // before the + 1 because that addition would overflow.
    const int mx = labelMaximum(label_img, function);
    if (mx == INT_MAX) fatal(function, "Cannot allocate memory space");
    return mx + 1;
}

// Copies rows of voxels from img to out, their chroma too when the images are coloured.
auto copyRow(const vekImage *img, vekImage *out, bool colour) {
    // The lambda captures the pointers by value, so it outlives this call but not the two images.
    // Its arguments are the start index in img, the start index in out and the row length. With
    // colour set, both images must already have Cb and Cr.
    return [=](int p, int q, int len) {
        std::copy_n(img->val + p, len, out->val + q);
        if (colour) {
            std::copy_n(img->Cb + p, len, out->Cb + q);
            std::copy_n(img->Cr + p, len, out->Cr + q);
        }
    };
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

// The checked way from an index to coordinates: p must lie in [0, n), so an empty image has no
// valid index.
vekVoxel vekGetVoxelCoord(const vekImage *img, int p) {
    requireArg(img, "Image", "vekGetVoxelCoord");
    if (p < 0 || p >= img->n) vekError("Invalid voxel index %d", "vekGetVoxelCoord", p);
    return voxelCoord(img, p);
}

vekImage *vekCreateImage(int xsize, int ysize, int zsize) {
    requireImageSizes(xsize, ysize, zsize, kCreate);
    return createImage(xsize, ysize, zsize);
}

// Wraps val without copying it, so the image takes over the buffer. It must hold xsize * ysize *
// zsize ints and come from the malloc family, because vekDestroyPyImage passes it to std::free;
// the caller must not free it as well.
vekImage *vekCreateImageFromBuffer(int xsize, int ysize, int zsize, int *val) {
    requireImageSizes(xsize, ysize, zsize, "vekCreateImageFromBuffer");
    if (val == nullptr) fatal(kCreate, "Cannot allocate memory space");
    vekImage *img = createRecord(xsize, ysize, zsize);
    img->val = val;
    return img;
}

// Voxel values are left as vekCreateImage made them; only the chroma planes are filled, with the
// neutral value for the given bit depth.
vekImage *vekCreateColorImage(int xsize, int ysize, int zsize, int depth) {
    requireImageSizes(xsize, ysize, zsize, "vekCreateColorImage");
    vekImage *img = vekCreateImage(xsize, ysize, zsize);
    vekSetCbCr(img, neutralChroma(depth));
    return img;
}

// Copies the shape, voxel size and presence of colour, but no voxel data. For a coloured source
// the bit depth is measured from its values, so the neutral chroma matches the source's range. A
// null source gives null.
vekImage *vekCreateImageFromImage(const vekImage *src) {
    requireImageOrNull(src, "vekCreateImageFromImage", "Image");
    if (src == nullptr) return nullptr;
    vekImage *img = vekIsColorImage(src) ? vekCreateColorImage(src->xsize, src->ysize, src->zsize, vekImageDepth(src))
                                         : vekCreateImage(src->xsize, src->ysize, src->zsize);
    copyVoxelSizes(src, img);
    return img;
}

// The copy starts grey; vekCopyImageInplace adds chroma planes if the source has them. The alpha
// plane is not carried over.
vekImage *vekCopyImage(const vekImage *img) {
    requireImageOrNull(img, "vekCopyImage", "Image");
    if (img == nullptr) return nullptr;
    vekImage *copy = vekCreateImage(img->xsize, img->ysize, img->zsize);
    vekCopyImageInplace(img, copy);
    return copy;
}

void vekCopyImageInplace(const vekImage *src, vekImage *dst) {
    requireImage(src, "vekCopyImageInplace", "Source Image");
    requireImage(dst, "vekCopyImageInplace", "Target Image");
    vekVerifyImageDomains(src, dst, "vekCopyImageInplace");
    copyVoxelSizes(src, dst);
    const std::size_t n = static_cast<std::size_t>(src->n);
    // An empty image may have null buffers, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (n > 0) std::memcpy(dst->val, src->val, n * sizeof(int));
    // Chroma is copied only when the source has both planes, and dst gains whichever it lacks. A
    // grey source leaves planes that dst already has as they were.
    if (src->Cb != nullptr && src->Cr != nullptr) {
        if (dst->Cb == nullptr) dst->Cb = allocArray<unsigned short>(n, "vekCopyImageInplace");
        if (dst->Cr == nullptr) dst->Cr = allocArray<unsigned short>(n, "vekCopyImageInplace");
        if (n > 0) {
            std::memcpy(dst->Cb, src->Cb, n * sizeof(unsigned short));
            std::memcpy(dst->Cr, src->Cr, n * sizeof(unsigned short));
        }
    }
}

// Clears the caller's pointer after freeing, so a second call with the same variable does nothing.
void vekDestroyImage(vekImage **img) {
    if (img == nullptr || *img == nullptr) return;
    vekDestroyPyImage(*img);
    *img = nullptr;
}

// Takes the pointer by value, so the caller's copy dangles afterwards; vekDestroyImage is the
// variant that resets it. Absent planes need no test because std::free ignores null. val is freed
// even when it came in through vekCreateImageFromBuffer.
void vekDestroyPyImage(vekImage *img) {
    if (img == nullptr) return;
    std::free(img->val);
    std::free(img->Cb);
    std::free(img->Cr);
    std::free(img->alpha);
    std::free(img->tby);
    std::free(img->tbz);
    std::free(img);
}

// Makes an array of n image slots without creating images. A negative n gets no slots, but is
// still stored as it is, so loops running up to arr->n do nothing.
vekImageArray *vekCreateImageArray(long n) {
    auto *arr = allocArray<vekImageArray>(1, "vekCreateImageArray");
    arr->n = n;
    arr->val = allocArray<vekImage *>(n > 0 ? static_cast<std::size_t>(n) : 0, "vekCreateImageArray");
    return arr;
}

// Destroys the images as well as the array, so an image that must live on has to be taken out and
// its slot set to null first. Null slots are skipped by vekDestroyImage, which lets a partly
// filled array be released.
void vekDestroyImageArray(vekImageArray **arr) {
    if (arr == nullptr || *arr == nullptr) return;
    if ((*arr)->val != nullptr) {
        for (long i = 0; i < (*arr)->n; i++) vekDestroyImage(&(*arr)->val[i]);
    }
    std::free((*arr)->val);
    std::free(*arr);
    *arr = nullptr;
}

// Builds a mask that covers the whole domain: every voxel is 1.
vekImage *vekSelectImageDomain(int xsize, int ysize, int zsize) {
    requireImageSizes(xsize, ysize, zsize, "vekSelectImageDomain");
    vekImage *img = vekCreateImage(xsize, ysize, zsize);
    vekSetImage(img, 1);
    return img;
}

vekImageDomain vekGetImageDomain(const vekImage *img) {
    requireImage(img, "vekGetImageDomain");
    return vekImageDomain{img->xsize, img->ysize, img->zsize, 0};
}

// function is the name of the caller, so that a mismatch is reported under the operation the user
// invoked.
void vekVerifyImageDomains(const vekImage *img1, const vekImage *img2, const char *function) {
    requireArg(img1, "First Image", function);
    requireArg(img2, "Second Image", function);
    requireSameDomain(img1, img2, function);
}

// Stricter than vekVerifyImageDomains: the voxel sizes must agree too, within the tolerance of
// vekAlmostZero, so that float rounding in dx, dy or dz does not reject a matching pair.
void vekVerifyImages(const vekImage *img1, const vekImage *img2, const char *function) {
    vekVerifyImageDomains(img1, img2, function);
    if (!vekAlmostZero(img1->dx - img2->dx) || !vekAlmostZero(img1->dy - img2->dy) ||
        !vekAlmostZero(img1->dz - img2->dz)) {
        vekError("Input Images have different Voxel Sizes\nImage 1 (%lf, %lf, %lf)\nImage 2 (%lf, %lf, %lf)", function,
                 static_cast<double>(img1->dx), static_cast<double>(img1->dy), static_cast<double>(img1->dz),
                 static_cast<double>(img2->dx), static_cast<double>(img2->dy), static_cast<double>(img2->dz));
    }
}

// Compares voxel size, domain and val; chroma and alpha take no part. Differences are printed to
// stdout, one line per differing voxel, so comparing two large unlike images can produce a great
// deal of output.
bool vekIsImageEqual(const vekImage *img1, const vekImage *img2) {
    requireImage(img1, "vekIsImageEqual", "First Image");
    requireImage(img2, "vekIsImageEqual", "Second Image");
    if (!vekAlmostZero(img1->dx - img2->dx) || !vekAlmostZero(img1->dy - img2->dy) ||
        !vekAlmostZero(img1->dz - img2->dz)) {
        printC(stdout, "Different voxel size (dx, dy, dz)\nimg1: %.2f, %.2f, %.2f\nimg2: %.2f, %.2f, %.2f\n",
               static_cast<double>(img1->dx), static_cast<double>(img1->dy), static_cast<double>(img1->dz),
               static_cast<double>(img2->dx), static_cast<double>(img2->dy), static_cast<double>(img2->dz));
        return false;
    }
    // This must come before the loop, which reads img2->val at the indices of img1.
    if (img1->xsize != img2->xsize || img1->ysize != img2->ysize || img1->zsize != img2->zsize) {
        std::printf("Different domains (xsize, ysize, zsize)\nimg1: %d, %d, %d\nimg2: %d, %d, %d\n", img1->xsize,
                    img1->ysize, img1->zsize, img2->xsize, img2->ysize, img2->zsize);
        return false;
    }
    bool equal = true;
    for (int p = 0; p < img1->n; p++) {
        if (img1->val[p] != img2->val[p]) {
            std::printf("img1->val[%d] != img2->val[%d] (%d != %d)\n", p, p, img1->val[p], img2->val[p]);
            equal = false;
        }
    }
    return equal;
}

void vekSetCbCr(vekImage *img, int v) {
    requireImage(img, "vekSetCbCr");
    // Narrowing keeps the low 16 bits: 65536 becomes 0 and -1 becomes 65535.
    const auto value = static_cast<unsigned short>(v);
    if (img->Cb == nullptr) img->Cb = newPlane(img, value, "vekSetCbCr");
    if (img->Cr == nullptr) img->Cr = newPlane(img, value, "vekSetCbCr");
    // Planes that existed before the call still hold their old chroma, so both are filled whether
    // or not they were just made.
    fillPlane(img->Cb, img->n, value);
    fillPlane(img->Cr, img->n, value);
}

// Only creates a missing plane. An existing Cb keeps its contents, unlike with vekSetCbCr, which
// overwrites; vekSetCr works the same way.
void vekSetCb(vekImage *img, int value) {
    requireImage(img, "vekSetCb");
    if (img->Cb == nullptr) img->Cb = newPlane(img, static_cast<unsigned short>(value), "vekSetCb");
}

void vekSetCr(vekImage *img, int value) {
    requireImage(img, "vekSetCr");
    if (img->Cr == nullptr) img->Cr = newPlane(img, static_cast<unsigned short>(value), "vekSetCr");
}

void vekSetAlpha(vekImage *img, int a) {
    requireImage(img, "vekSetAlpha");
    const auto alpha = static_cast<unsigned short>(a);
    // newPlane already fills what it allocates, so only a plane that was there before needs the
    // separate fill.
    if (img->alpha == nullptr) img->alpha = newPlane(img, alpha, "vekSetAlpha");
    else fillPlane(img->alpha, img->n, alpha);
}

void vekSetCbCrAlpha(vekImage *img, int value) {
    requireImage(img, "vekSetCbCrAlpha");
    vekSetCbCr(img, value);
    vekSetAlpha(img, value);
}

void vekCopyCbCr(const vekImage *src, vekImage *dst) {
    requireImage(src, "vekCopyCbCr", "Source Image");
    requireImage(dst, "vekCopyCbCr", "Target Image");
    // A grey source returns before the domain check, so it is accepted at any size and leaves dst
    // unchanged.
    if (!vekIsColorImage(src)) return;
    if (src->xsize != dst->xsize || src->ysize != dst->ysize || src->zsize != dst->zsize) {
        fatal("vekCopyCbCr", "Images must have the same domain");
    }
    // Both planes are written below, so a destination holding only one of them gets the other.
    if (dst->Cb == nullptr) dst->Cb = newPlane(dst, 0, "vekCopyCbCr");
    if (dst->Cr == nullptr) dst->Cr = newPlane(dst, 0, "vekCopyCbCr");
    const int n = src->n;
    // Each iteration writes only position p of dst, so the loop can be split among threads without
    // locking.
    const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) {
        dst->Cb[p] = src->Cb[p];
        dst->Cr[p] = src->Cr[p];
    }
}

void vekSetImage(vekImage *img, int value) {
    requireImage(img, "vekSetImage");
    std::fill(img->val, img->val + img->n, value);
}

// Voxels where the mask is nonzero, negative values included, take the source value; the others
// keep what dst held. The three images must agree in domain and voxel size. A grey source may go
// into a coloured dst, but not the reverse.
void vekCopyImageInsideRegion(const vekImage *src, const vekImage *mask, vekImage *dst) {
    requireImage(src, "vekCopyImageInsideRegion", "Source Image");
    requireImage(mask, "vekCopyImageInsideRegion", "Mask");
    requireImage(dst, "vekCopyImageInsideRegion", "Target Image");
    vekVerifyImages(src, mask, "vekCopyImageInsideRegion");
    vekVerifyImages(src, dst, "vekCopyImageInsideRegion");
    if (vekIsColorImage(src) && !vekIsColorImage(dst)) {
        fatal("vekCopyImageInsideRegion", "Both images (src and dst) must be colored or gray");
    }
    const int n = src->n;
    const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int p = 0; p < n; p++) {
        if (mask->val[p] != 0) dst->val[p] = src->val[p];
    }
}

int vekNumberOfElements(const vekImage *mask) {
    requireImage(mask, "vekNumberOfElements", "Mask");
    int count = 0;
    // Counts strictly positive voxels only. A negative mask value is not counted here, although
    // vekCopyImageInsideRegion and vekMinMaxValueInRegion treat it as inside.
    for (int p = 0; p < mask->n; p++) count += mask->val[p] > 0;
    return count;
}

// An empty image has no maximum and yields INT_MIN; vekMinimumValue likewise yields INT_MAX.
int vekMaximumValue(const vekImage *img) {
    requireImage(img, "vekMaximumValue");
    int mn, mx;
    minMaxOf(img->val, img->n, mn, mx);
    return mx;
}

int vekMinimumValue(const vekImage *img) {
    requireImage(img, "vekMinimumValue");
    int mn, mx;
    minMaxOf(img->val, img->n, mn, mx);
    return mn;
}

// Gets both extremes in one scan, which is cheaper than calling the two single functions. Neither
// output pointer may be null.
void vekMinMaxValues(const vekImage *img, int *min, int *max) {
    requireImage(img, "vekMinMaxValues");
    requireArg(min, "Minimum", "vekMinMaxValues");
    requireArg(max, "Maximum", "vekMinMaxValues");
    minMaxOf(img->val, img->n, *min, *max);
}

// Both corners belong to the box: from (1, 1, 0) to (2, 3, 0) it reads 2 * 3 * 1 = 6 voxels.
// Checking the two corners is enough, since the voxels between them are then inside too. If begin
// exceeds end on an axis, nothing is read and the result is INT_MIN.
int vekMaximumValueInRegion(const vekImage *img, vekBoundingBox bb) {
    constexpr const char *fn = "vekMaximumValueInRegion";
    requireImage(img, fn);
    const vekVoxel b = bb.begin, e = bb.end;
    if (!vekValidVoxel(img, b)) vekError("Invalid beginning voxel (%d, %d, %d)", fn, b.x, b.y, b.z);
    if (!vekValidVoxel(img, e)) vekError("Invalid ending voxel (%d, %d, %d)", fn, e.x, e.y, e.z);
    int mx = INT_MIN;
    for (int z = b.z; z <= e.z; z++)
        for (int y = b.y; y <= e.y; y++)
            for (int x = b.x; x <= e.x; x++) mx = std::max(mx, vekImgVal(img, x, y, z));
    return mx;
}

void vekMinMaxValueInRegion(const vekImage *img, const vekImage *mask, int *min, int *max) {
    requireImage(img, "vekMinMaxValueInRegion");
    requireImage(mask, "vekMinMaxValueInRegion", "Mask");
    vekVerifyImageDomains(img, mask, "vekMinMaxValueInRegion");
    requireArg(min, "Minimum", "vekMinMaxValueInRegion");
    requireArg(max, "Maximum", "vekMinMaxValueInRegion");
    // If the mask selects no voxel, these starting values are returned, so *min > *max tells the
    // caller that the region was empty.
    int lo = INT_MAX, hi = INT_MIN;
    for (int p = 0; p < img->n; p++) {
        if (mask->val[p] != 0) {
            lo = std::min(lo, img->val[p]);
            hi = std::max(hi, img->val[p]);
        }
    }
    *min = lo;
    *max = hi;
}

// A null mask means the whole image. An all-zero mask is different: it selects nothing and gives
// INT_MIN.
int vekMaximumValueInMask(const vekImage *img, const vekImage *mask) {
    requireImage(img, "vekMaximumValueInMask");
    requireImageOrNull(mask, "vekMaximumValueInMask", "Mask");
    if (mask == nullptr) return vekMaximumValue(img);
    vekVerifyImageDomains(img, mask, "vekMaximumValueInMask");
    int lo, hi;
    vekMinMaxValueInRegion(img, mask, &lo, &hi);
    return hi;
}

int vekMinimumValueInMask(const vekImage *img, const vekImage *mask) {
    requireImage(img, "vekMinimumValueInMask");
    requireImageOrNull(mask, "vekMinimumValueInMask", "Mask");
    if (mask == nullptr) return vekMinimumValue(img);
    vekVerifyImageDomains(img, mask, "vekMinimumValueInMask");
    int lo, hi;
    vekMinMaxValueInRegion(img, mask, &lo, &hi);
    return lo;
}

// Needs a Cb plane and stops with an error on an image without one, as the three chroma functions
// after it do for their own plane.
int vekMaximumCb(const vekImage *img) {
    requireImage(img, "vekMaximumCb");
    int mn, mx;
    minMaxOf(requirePlane(img->Cb, "vekMaximumCb"), img->n, mn, mx);
    return mx;
}

int vekMaximumCr(const vekImage *img) {
    requireImage(img, "vekMaximumCr");
    int mn, mx;
    minMaxOf(requirePlane(img->Cr, "vekMaximumCr"), img->n, mn, mx);
    return mx;
}

int vekMinimumCb(const vekImage *img) {
    requireImage(img, "vekMinimumCb");
    int mn, mx;
    minMaxOf(requirePlane(img->Cb, "vekMinimumCb"), img->n, mn, mx);
    return mn;
}

int vekMinimumCr(const vekImage *img) {
    requireImage(img, "vekMinimumCr");
    int mn, mx;
    minMaxOf(requirePlane(img->Cr, "vekMinimumCr"), img->n, mn, mx);
    return mn;
}

// Finds, in one pass, the largest value under each label and the index of the voxel that holds it.
// For values {5, 9, 9} under labels {1, 2, 2} the maxima are {INT_MIN, 5, 9} and the indices {-1,
// 0, 1}. The caller owns the returned array.
vekIntArray *vekMaximumObjectValues(const vekImage *img, const vekImage *label_img, vekIntArray **voxels) {
    requireImage(img, "vekMaximumObjectValues");
    requireImage(label_img, "vekMaximumObjectValues", "Label Image");
    vekVerifyImages(img, label_img, "vekMaximumObjectValues");
    const int nlabels = labelCount(label_img, "vekMaximumObjectValues");
    vekIntArray *maxima = vekCreateIntArray(nlabels);
    vekIntArray *where = vekCreateIntArray(nlabels);
    std::fill(maxima->val, maxima->val + nlabels, INT_MIN);
    // -1 marks a label without a recorded voxel, such as a number below the maximum label that
    // never occurs in label_img.
    std::fill(where->val, where->val + nlabels, -1);
    for (int p = 0; p < img->n; p++) {
        const int l = label_img->val[p];
        // Strictly greater: the earliest voxel keeps a tie.
        if (img->val[p] > maxima->val[l]) {
            maxima->val[l] = img->val[p];
            where->val[l] = p;
        }
    }
    // The index array goes to the caller, who must destroy it, or is released here when it was not
    // asked for.
    if (voxels != nullptr) *voxels = where;
    else vekDestroyIntArray(&where);
    return maxima;
}

// Collects the minima and also the maxima per label; either output may be null if it is not
// wanted. Labels that do not occur keep INT_MAX as minimum and INT_MIN as maximum. Only the
// domains must match, whereas vekMaximumObjectValues also compares voxel sizes.
void vekMinimumValuesForLabels(const vekImage *img, const vekImage *label_img, vekIntArray **min_vals_out,
                               vekIntArray **max_vals_out) {
    constexpr const char *fn = "vekMinimumValuesForLabels";
    requireImage(img, fn);
    requireImage(label_img, fn, "Label Image");
    // Labels index the arrays and label_img is read at img's indices: both are checked as the
    // other per-label operators check them.
    vekVerifyImageDomains(img, label_img, fn);
    const int nlabels = labelCount(label_img, fn);
    vekIntArray *mins = vekCreateIntArray(nlabels);
    vekIntArray *maxs = vekCreateIntArray(nlabels);
    std::fill(mins->val, mins->val + nlabels, INT_MAX);
    std::fill(maxs->val, maxs->val + nlabels, INT_MIN);
    for (int p = 0; p < img->n; p++) {
        const int l = label_img->val[p];
        mins->val[l] = std::min(mins->val[l], img->val[p]);
        maxs->val[l] = std::max(maxs->val[l], img->val[p]);
    }
    // Each array has exactly one owner from here on: the caller if it passed an output pointer,
    // otherwise this function, which destroys it.
    if (min_vals_out != nullptr) *min_vals_out = mins;
    else vekDestroyIntArray(&mins);
    if (max_vals_out != nullptr) *max_vals_out = maxs;
    else vekDestroyIntArray(&maxs);
}

// The voxel p itself counts only if A contains the zero displacement. When no neighbour lies
// inside the image the result is INT_MIN, and INT_MAX from vekMinimumValueInAdjacency.
int vekMaximumValueInAdjacency(const vekImage *img, int p, const vekAdjRel *A) {
    requireArg(img, "Image", "vekMaximumValueInAdjacency");
    requireArg(A, "Adjacency relation", "vekMaximumValueInAdjacency");
    int mx = INT_MIN;
    forEachAdjacentValue(img, p, A, [&](int v, int) { mx = std::max(mx, v); });
    return mx;
}

int vekMinimumValueInAdjacency(const vekImage *img, int p, const vekAdjRel *A) {
    requireArg(img, "Image", "vekMinimumValueInAdjacency");
    requireArg(A, "Adjacency relation", "vekMinimumValueInAdjacency");
    int mn = INT_MAX;
    forEachAdjacentValue(img, p, A, [&](int v, int) { mn = std::min(mn, v); });
    return mn;
}

int vekMedianValueInAdjacency(const vekImage *img, int p, const vekAdjRel *A) {
    constexpr const char *fn = "vekMedianValueInAdjacency";
    requireArg(img, "Image", fn);
    requireArg(A, "Adjacency relation", fn);
    // A->n is the most neighbours that can be visited, so k never passes the end of the buffers.
    // The clamp to 0 keeps a negative count from turning into a huge unsigned size.
    const std::size_t size = static_cast<std::size_t>(std::max(A->n, 0));
    Buffer<int> values(allocArray<int>(size, fn));
    Buffer<int> positions(allocArray<int>(size, fn));
    int k = 0;
    forEachAdjacentValue(img, p, A, [&](int v, int q) {
        values[k] = v;
        positions[k] = q;
        k++;
    });
    // With no neighbour inside the image there is nothing to sort and values[0] was never stored,
    // so 0 stands for the median.
    if (k == 0) return 0;
    vekQuickSort(values.get(), positions.get(), 0, k - 1, VEK_INCREASING);
    // For an even count this is the upper of the two middle values: {2, 4, 7, 9} gives values[2],
    // which is 7. No average is taken, so the result is a value that occurs in the image.
    return values[k / 2];
}

// Derives the bit depth from the values present, not from a stored property, so it scans the image
// at each call and can change when the values do. Values from -100 to 155 span 255; a
// normalization value of 255 then gives log2(256) = 8.
int vekImageDepth(const vekImage *img) {
    requireImage(img, "vekImageDepth");
    int mn, mx;
    vekMinMaxValues(img, &mn, &mx);
    // The scan of an empty image leaves mn = INT_MAX and mx = INT_MIN, which would pass for a
    // nonnegative minimum and make the range hugely negative.
    if (img->n == 0) mn = mx = 0;
    // A negative minimum widens the range to max - min, which may need all 32 bits: it is formed
    // in 64 bits so that it cannot wrap to a negative value.
    const long range = mn >= 0 ? static_cast<long>(mx) : static_cast<long>(mx) - static_cast<long>(mn);
    const long norm = vekNormalizationValue(range);
    return static_cast<int>(std::log(static_cast<double>(norm) + 1.0) / std::log(2.0));
}

// Adds sx, sy and sz voxels on both sides of each axis. A 10 x 8 image with sx = 2 and sy = 1
// becomes 14 x 10, and its voxel (0, 0) moves to (2, 1).
vekImage *vekAddRectangularBoxFrame(const vekImage *img, int sx, int sy, int sz, int value) {
    requireImage(img, "vekAddRectangularBoxFrame");
    requireFrameWidths(sx, sy, sz, "vekAddRectangularBoxFrame");
    // An image with fewer than two slices gets no frame along z, so a 2D image stays 2D whatever
    // sz was given.
    if (img->zsize < 2) sz = 0;
    const std::int64_t xs = img->xsize + 2 * std::int64_t{sx};
    const std::int64_t ys = img->ysize + 2 * std::int64_t{sy};
    const std::int64_t zs = img->zsize + 2 * std::int64_t{sz};
    vekImage *out = createImage(xs, ys, zs);
    const bool colour = vekIsColorImage(img);
    if (colour) vekSetCbCr(out, neutralChroma(vekImageDepth(img)));
    // Must precede the row copy: the whole output takes the frame value first, then the box of
    // original voxels is written over it.
    vekSetImage(out, value);
    copyVoxelSizes(img, out);
    forEachBoxRow(img, 0, 0, 0, out, sx, sy, sz, img->xsize, img->ysize, img->zsize, copyRow(img, out, colour));
    return out;
}

vekImage *vekAddFrame(const vekImage *img, int sz, int value) {
    requireImage(img, "vekAddFrame");
    return vekAddRectangularBoxFrame(img, sz, sz, sz, value);
}

// Crops the given widths from both sides, undoing vekAddRectangularBoxFrame when called with the
// same widths.
vekImage *vekRemRectangularBoxFrame(const vekImage *img, int sx, int sy, int sz) {
    requireImage(img, "vekRemRectangularBoxFrame");
    requireFrameWidths(sx, sy, sz, "vekRemRectangularBoxFrame");
    if (img->zsize < 2) sz = 0;
    const std::int64_t xs = img->xsize - 2 * std::int64_t{sx};
    const std::int64_t ys = img->ysize - 2 * std::int64_t{sy};
    const std::int64_t zs = img->zsize - 2 * std::int64_t{sz};
    // A frame wider than the image gives a negative size, which createRecord refuses: 10 - 2 * 6 =
    // -2. Removing exactly everything, 10 - 2 * 5 = 0, gives an empty image.
    vekImage *out = createImage(xs, ys, zs);
    const bool colour = vekIsColorImage(img);
    // copyRow writes chroma into out, so the planes must exist before the rows are copied; the
    // neutral values are then overwritten.
    if (colour) vekSetCbCr(out, neutralChroma(vekImageDepth(img)));
    copyVoxelSizes(img, out);
    forEachBoxRow(img, sx, sy, sz, out, 0, 0, 0, out->xsize, out->ysize, out->zsize, copyRow(img, out, colour));
    return out;
}

vekImage *vekRemFrame(const vekImage *img, int sz) {
    requireImage(img, "vekRemFrame");
    return vekRemRectangularBoxFrame(img, sz, sz, sz);
}

// Only the image pointers are checked. The caller must make sure that u lies inside src and v
// inside dst.
void vekCopyGrayImageVoxel(const vekImage *src, vekVoxel u, vekImage *dst, vekVoxel v) {
    requireArg(src, "Source Image", "vekCopyGrayImageVoxel");
    requireArg(dst, "Target Image", "vekCopyGrayImageVoxel");
    vekImgVoxelVal(dst, v) = vekImgVoxelVal(src, u);
}

// Both images must have Cb and Cr, and both voxels must lie inside their image; none of this is
// checked here.
void vekCopyColorImageVoxel(const vekImage *src, vekVoxel u, vekImage *dst, vekVoxel v) {
    requireArg(src, "Source Image", "vekCopyColorImageVoxel");
    requireArg(dst, "Target Image", "vekCopyColorImageVoxel");
    // Two indices are needed because the images may differ in size, so equal coordinates can map
    // to different positions.
    const int p = vekGetVoxelIndex(src, u);
    const int q = vekGetVoxelIndex(dst, v);
    dst->val[q] = src->val[p];
    dst->Cb[q] = src->Cb[p];
    dst->Cr[q] = src->Cr[p];
}

} // extern "C"

// Spreads the range [0, N] linearly over the table's entries, truncating to an index. With N = 255
// and 3 colours, value 200 gives 200 / 255 * 2 = 1.57, so entry 1; 255 gives entry 2, and -200 is
// clamped to entry 0.
extern "C" vekImage *vekGrayImageToColorImage(const vekImage *img, const vekColorTable *ctb) {
    constexpr const char *fn = "vekGrayImageToColorImage";
    requireImage(img, fn);
    if (ctb == nullptr || ctb->ncolors < 1) vek::detail::fatal(fn, "The color table has no colors");
    requireColorTable(ctb, fn);
    // N comes from the image's own maximum, so the same value can get different colours in two
    // images.
    const float N = static_cast<float>(vekNormalizationValue(vekMaximumValue(img)));
    // At least 1 because of the check above, so K - 1 is a valid upper bound for the clamp.
    const int K = ctb->ncolors;
    vekImage *out = vekCreateColorImage(img->xsize, img->ysize, img->zsize, 8);
    copyVoxelSizes(img, out);
    const vekColor *colors = ctb->color;
    const long n = img->n;
    const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (long p = 0; p < n; p++) {
        // Values outside [0, N] have no colour of their own: they take the nearest end colour.
        const int idx = std::clamp(static_cast<int>(static_cast<float>(img->val[p]) / N * static_cast<float>(K - 1)), 0, K - 1);
        // The three components are stored without conversion, so the table's entries must already
        // be in the image's luma and chroma form.
        out->val[p] = colors[idx].val[0];
        out->Cb[p] = static_cast<unsigned short>(colors[idx].val[1]);
        out->Cr[p] = static_cast<unsigned short>(colors[idx].val[2]);
    }
    return out;
}
