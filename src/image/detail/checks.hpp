// Entry checks of the image records (grey, float and multiband images, image arrays, adjacency
// relations and the kernels over them); the machinery and its messages are those of
// core/detail/checks.hpp.
#pragma once

#include "core/detail/checks.hpp"
#include "vekAdjacency.h"
#include "vekFImage.h"
#include "vekImage.h"
#include "vekKernel.h"
#include "vekMImage.h"

namespace vek::detail {

// Stops under `function` unless a ball or disk of radius r over `dims` axes (2 to 4) can become a
// relation, as its constructors check before they scan its grid: r is a finite number, and the box
// that holds the ball, (2 trunc(r) + 1)^dims candidates, stays within the int count of a relation
// and its bytes within the machine's memory.
void requireBallRadius(float r, int dims, const char *function);

// The sizes given to an image constructor: a negative one describes no image and is named, as the
// counts of the other records' constructors are. (Sizes whose voxels no record can hold are an
// allocation that cannot be made, reported as such.)
inline void requireImageSizes(int xsize, int ysize, int zsize, const char *function) {
    if (xsize < 0) vekError("Invalid xsize: %d < 0", function, xsize);
    if (ysize < 0) vekError("Invalid ysize: %d < 0", function, ysize);
    if (zsize < 0) vekError("Invalid zsize: %d < 0", function, zsize);
}

// Sizes that give the voxel count, and a value array and offset tables wherever there are voxels.
template <typename Img>
inline bool imageProblem(const Img *img, Why &why) {
    const long long n = static_cast<long long>(img->n);
    if (img->xsize < 0 || img->ysize < 0 || img->zsize < 0 ||
        static_cast<long long>(img->xsize) * img->ysize * img->zsize != n) {
        return why("its sizes %d x %d x %d do not give its %lld voxels", img->xsize, img->ysize, img->zsize,
                   n);
    }
    if (n > 0 && (img->val == nullptr || img->tby == nullptr || img->tbz == nullptr))
        return why("%lld voxels without their arrays", n);
    return false;
}

template <typename Img>
struct ImageCheck {
    static bool problem(const Img *img, Why &why) { return imageProblem(img, why); }
};
template <> struct RecordCheck<vekImage> : ImageCheck<vekImage> {};
template <> struct RecordCheck<vekFImage> : ImageCheck<vekFImage> {};

// Every multiband image holds its value matrix (voxels x bands), even an empty one, and a row
// pointer per voxel.
template <>
struct RecordCheck<vekMImage> {
    static bool problem(const vekMImage *img, Why &why) {
        if (imageProblem(img, why)) return true;
        if (img->data == nullptr) return why("no value matrix");
        const unsigned long long values = static_cast<unsigned long long>(img->n) * img->m;
        if (static_cast<unsigned long long>(img->data->n) != values ||
            (img->data->n > 0 && img->data->val == nullptr) || (img->n > 0 && img->val == nullptr))
            return why("%lu voxels of %lu bands without their values", img->n, img->m);
        return false;
    }
};

template <>
struct RecordCheck<vekMImageArray> {
    static bool problem(const vekMImageArray *a, Why &why) {
        if (valuesProblem(a, why)) return true;
        for (int i = 0; i < a->n; i++) {
            if (a->val[i] == nullptr) return why("image %d is missing", i);
            if (problemOf(a->val[i], why)) return true;
        }
        return false;
    }
};

// A relation with displacements needs its arrays.
template <>
struct RecordCheck<vekAdjRel> {
    static bool problem(const vekAdjRel *A, Why &why) {
        if (A->n < 0 || (A->n > 0 && (A->dx == nullptr || A->dy == nullptr || A->dz == nullptr)))
            return why("%d displacements without their arrays", A->n);
        return false;
    }
};

// Every kernel holds a usable relation.
template <typename Kernel>
inline bool relationProblem(const Kernel *K, Why &why) {
    if (K->A == nullptr) return why("no adjacency relation");
    return problemOf(K->A, why);
}

template <>
struct RecordCheck<vekKernel> {
    static bool problem(const vekKernel *K, Why &why) {
        if (relationProblem(K, why)) return true;
        if (K->A->n > 0 && K->weight == nullptr) return why("no weights");
        return false;
    }
};

template <>
struct RecordCheck<vekMKernel> {
    static bool problem(const vekMKernel *K, Why &why) {
        if (relationProblem(K, why)) return true;
        if (withoutArray(K->nbands, K->weight))
            return why("%d bands without their weights", K->nbands);
        return false;
    }
};

template <>
struct RecordCheck<vekMMKernel> {
    static bool problem(const vekMMKernel *K, Why &why) {
        if (relationProblem(K, why)) return true;
        if (K->nkernels < 0 || K->nbands < 0 ||
            (K->nkernels > 0 && (K->weight == nullptr || K->bias == nullptr)))
            return why("%d kernels of %d bands without their weights", K->nkernels, K->nbands);
        return false;
    }
};

VEK_REQUIRE_RECORD(Image, vekImage, "Image")
VEK_REQUIRE_RECORD(FImage, vekFImage, "Image")
VEK_REQUIRE_RECORD(MImage, vekMImage, "Image")
VEK_REQUIRE_RECORD_OR_NULL(Image, vekImage, "Mask") // an optional integer image is most often a mask
VEK_REQUIRE_RECORD_OR_NULL(FImage, vekFImage, "Image")
VEK_REQUIRE_RECORD_OR_NULL(MImage, vekMImage, "Image")
VEK_REQUIRE_RECORD(AdjRel, vekAdjRel, "Adjacency relation")
VEK_REQUIRE_RECORD_OR_NULL(AdjRel, vekAdjRel, "Adjacency relation")
VEK_REQUIRE_RECORD(Kernel, vekKernel, "Kernel")
VEK_REQUIRE_RECORD(MKernel, vekMKernel, "Kernel")
VEK_REQUIRE_RECORD(MMKernel, vekMMKernel, "Kernel bank")

} // namespace vek::detail
