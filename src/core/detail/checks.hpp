// Entry checks shared by every operator: a required record that is null, or a record whose sizes
// cannot describe its arrays (a default-constructed record whose sizes were set by hand, an image
// whose xsize was changed after it was made), stops with the library's error naming the function
// before anything reads it. A few comparisons at entry: nothing per voxel.
#pragma once

#include "vekAdjacency.h"
#include "vekDialog.h"
#include "vekFImage.h"
#include "vekImage.h"
#include "vekMImage.h"

namespace vek::detail {

// `what` names the argument as the messages do ("Image", "Adjacency relation", "Seeds"...):
// the error reads "<what> is NULL".
inline void requireArg(const void *p, const char *what, const char *function) {
    if (p == nullptr) vekError("%s is NULL", function, what);
}

// Sizes consistent with the voxel count, and a value array wherever there are values.
template <typename Img>
inline bool imageIsConsistent(const Img *img) {
    if (img->xsize < 0 || img->ysize < 0 || img->zsize < 0) return false;
    const long long n = static_cast<long long>(img->xsize) * img->ysize * img->zsize;
    if (n != static_cast<long long>(img->n)) return false;
    if (n > 0 && (img->val == nullptr || img->tby == nullptr || img->tbz == nullptr)) return false;
    return true;
}

template <typename Img>
inline void requireImageRecord(const Img *img, const char *what, const char *function) {
    requireArg(img, what, function);
    if (!imageIsConsistent(img))
        vekError("%s is inconsistent: %d x %d x %d voxels do not match its %lld values", function, what,
                 img->xsize, img->ysize, img->zsize, static_cast<long long>(img->n));
}

inline void requireImage(const vekImage *img, const char *function, const char *what = "Image") {
    requireImageRecord(img, what, function);
}
inline void requireFImage(const vekFImage *img, const char *function, const char *what = "Image") {
    requireImageRecord(img, what, function);
}
inline void requireMImage(const vekMImage *img, const char *function, const char *what = "Image") {
    requireImageRecord(img, what, function);
    if (img->n > 0 && img->m > 0 && (img->data == nullptr || img->data->val == nullptr))
        vekError("%s is inconsistent: %d x %d x %d voxels do not match its %lld values", function, what,
                 img->xsize, img->ysize, img->zsize, static_cast<long long>(img->n));
}

// A relation with displacements needs its arrays.
inline void requireAdjRel(const vekAdjRel *A, const char *function, const char *what = "Adjacency relation") {
    requireArg(A, what, function);
    if (A->n < 0 || (A->n > 0 && (A->dx == nullptr || A->dy == nullptr || A->dz == nullptr)))
        vekError("%s is inconsistent: %d displacements without their arrays", function, what, A->n);
}

// vekVerifyImageDomains' error under `function`: two records (images of any kind) whose domains do
// not fit each other.
template <typename A, typename B>
[[noreturn]] inline void reportDomains(const A *img1, const B *img2, const char *function) {
    vekError("Images with different domains:\nimg1 (xsize, ysize, zsize): (%d, %d, %d)\nimg2 (xsize, ysize, zsize): "
             "(%d, %d, %d)\n",
             function, img1->xsize, img1->ysize, img1->zsize, img2->xsize, img2->ysize, img2->zsize);
}

// Two records over the same domain.
template <typename A, typename B>
inline void requireSameDomain(const A *img1, const B *img2, const char *function) {
    if (img1->xsize != img2->xsize || img1->ysize != img2->ysize || img1->zsize != img2->zsize)
        reportDomains(img1, img2, function);
}

} // namespace vek::detail
