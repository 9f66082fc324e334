// Entry checks shared by every operator: a required record that is null, or a record whose sizes
// cannot describe its arrays (a default-constructed record whose sizes were set by hand, an image
// whose xsize was changed after it was made), stops with the library's error naming the function
// before anything reads it. A few comparisons at entry: nothing per voxel.
//
// `what` names the argument as the messages do ("Image", "Adjacency relation", "Seeds"...): a null
// record reads "<what> is NULL", an inconsistent one "<what> is inconsistent: <why>". The
// ...OrNull forms accept null (an optional argument keeps its meaning) and check what is given.
// problemOf(record, why) says why a record cannot be used without stopping, for callers that
// report it their own way (the Python module raises it as an exception).
#pragma once

#include <cstdio>

#include "vekAdjacency.h"
#include "vekBMap.h"
#include "vekBoundingBox.h"
#include "vekCSV.h"
#include "vekClassification.h"
#include "vekClustering.h"
#include "vekDataSet.h"
#include "vekColor.h"
#include "vekDialog.h"
#include "vekFImage.h"
#include "vekFLIM.h"
#include "vekFileSet.h"
#include "vekHistogram.h"
#include "vekImage.h"
#include "vekImageForest.h"
#include "vekIterativeOPF.h"
#include "vekKernel.h"
#include "vekLabeledSet.h"
#include "vekMImage.h"
#include "vekMST.h"
#include "vekMatrix.h"
#include "vekRegion.h"
#include "vekSet.h"
#include "vekTypedArrays.h"
#include "vekVoxelArray.h"

namespace vek::detail {

inline void requireArg(const void *p, const char *what, const char *function) {
    if (p == nullptr) vekError("%s is NULL", function, what);
}

// Functions given by pointer (kernel and weight functions).
template <typename R, typename... Args>
inline void requireArg(R (*f)(Args...), const char *what, const char *function) {
    if (f == nullptr) vekError("%s is NULL", function, what);
}

// Why a record cannot be what its members say; empty when it can.
struct Why {
    char text[160] = "";
    explicit operator bool() const { return text[0] != '\0'; }
    template <typename... Args>
    bool operator()(const char *format, Args... args) {
        if constexpr (sizeof...(Args) == 0) {
            std::snprintf(text, sizeof text, "%s", format);
        } else {
            std::snprintf(text, sizeof text, format, args...);
        }
        return true;
    }
};

// ---- What each record must hold -----------------------------------------------------------------

// A count that is negative, or that counts elements without the array to hold them.
template <typename Count, typename Array>
inline bool withoutArray(Count n, const Array *array) {
    return n < 0 || (n > 0 && array == nullptr);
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

inline bool problemOf(const vekImage *img, Why &why) { return imageProblem(img, why); }
inline bool problemOf(const vekFImage *img, Why &why) { return imageProblem(img, why); }

// Every multiband image holds its value matrix (voxels x bands), even an empty one, and a row
// pointer per voxel.
inline bool problemOf(const vekMImage *img, Why &why) {
    if (imageProblem(img, why)) return true;
    if (img->data == nullptr) return why("no value matrix");
    if (static_cast<unsigned long long>(img->data->n) != static_cast<unsigned long long>(img->n) * img->m ||
        (img->data->n > 0 && img->data->val == nullptr) || (img->n > 0 && img->val == nullptr))
        return why("%lu voxels of %lu bands without their values", img->n, img->m);
    return false;
}

// A relation with displacements needs its arrays.
inline bool problemOf(const vekAdjRel *A, Why &why) {
    if (A->n < 0 || (A->n > 0 && (A->dx == nullptr || A->dy == nullptr || A->dz == nullptr)))
        return why("%d displacements without their arrays", A->n);
    return false;
}

inline bool problemOf(const vekKernel *K, Why &why) {
    if (K->A == nullptr) return why("no adjacency relation");
    if (problemOf(K->A, why)) return true;
    if (K->A->n > 0 && K->weight == nullptr) return why("no weights");
    return false;
}

inline bool problemOf(const vekMKernel *K, Why &why) {
    if (K->A == nullptr) return why("no adjacency relation");
    if (problemOf(K->A, why)) return true;
    if (withoutArray(K->nbands, K->weight))
        return why("%d bands without their weights", K->nbands);
    return false;
}

inline bool problemOf(const vekMMKernel *K, Why &why) {
    if (K->A == nullptr) return why("no adjacency relation");
    if (problemOf(K->A, why)) return true;
    if (K->nkernels < 0 || K->nbands < 0 || (K->nkernels > 0 && (K->weight == nullptr || K->bias == nullptr)))
        return why("%d kernels of %d bands without their weights", K->nkernels, K->nbands);
    return false;
}

// Records of `n` elements in `val` (typed arrays, voxel and box arrays): values wherever n > 0.
template <typename Array>
inline bool valuesProblem(const Array *a, Why &why) {
    if (withoutArray(a->n, a->val))
        return why("%lld elements without their values", static_cast<long long>(a->n));
    return false;
}

inline bool problemOf(const vekIntArray *a, Why &why) { return valuesProblem(a, why); }
inline bool problemOf(const vekFloatArray *a, Why &why) { return valuesProblem(a, why); }
inline bool problemOf(const vekDblArray *a, Why &why) { return valuesProblem(a, why); }
inline bool problemOf(const vekCharArray *a, Why &why) { return valuesProblem(a, why); }
inline bool problemOf(const vekVoxelArray *a, Why &why) { return valuesProblem(a, why); }
inline bool problemOf(const vekBoundingBoxArray *a, Why &why) { return valuesProblem(a, why); }

inline bool problemOf(const vekMImageArray *a, Why &why) {
    if (valuesProblem(a, why)) return true;
    for (int i = 0; i < a->n; i++) {
        if (a->val[i] == nullptr) return why("image %d is missing", i);
        if (problemOf(a->val[i], why)) return true;
    }
    return false;
}

// Matrices of every element type: ncols x nrows values with their row table.
template <typename Matrix>
inline bool matrixProblem(const Matrix *M, Why &why) {
    const long long n = static_cast<long long>(M->n);
    if (M->ncols < 0 || M->nrows < 0 || static_cast<long long>(M->ncols) * M->nrows != n)
        return why("%d x %d elements do not give its %lld values", M->nrows, M->ncols, n);
    if (n > 0 && (M->val == nullptr || M->tbrow == nullptr))
        return why("%lld elements without their values", n);
    return false;
}

inline bool problemOf(const vekMatrix *M, Why &why) { return matrixProblem(M, why); }
inline bool problemOf(const vekDoubleMatrix *M, Why &why) { return matrixProblem(M, why); }
inline bool problemOf(const vekIntMatrix *M, Why &why) { return matrixProblem(M, why); }

inline bool problemOf(const vekHist *hist, Why &why) {
    if (withoutArray(hist->nbins, hist->val))
        return why("%ld bins without their values", hist->nbins);
    return false;
}

inline bool problemOf(const vekBMap *bmap, Why &why) {
    if (bmap->n < 0 || bmap->nbytes < (static_cast<long long>(bmap->n) + 7) / 8 ||
        (bmap->nbytes > 0 && bmap->val == nullptr))
        return why("%d bits in %d bytes", bmap->n, bmap->val == nullptr ? 0 : bmap->nbytes);
    return false;
}

inline bool problemOf(const vekColorTable *ctb, Why &why) {
    if (withoutArray(ctb->ncolors, ctb->color))
        return why("%d colours without their values", ctb->ncolors);
    return false;
}

inline bool problemOf(const vekCSV *csv, Why &why) {
    if (csv->nrows < 0 || csv->ncols < 0 || (csv->nrows > 0 && csv->ncols > 0 && csv->data == nullptr))
        return why("%ld x %ld cells without their data", csv->nrows, csv->ncols);
    return false;
}

// A file set whose files are read: every entry holds a path (a set made by vekCreateFileSet has
// empty slots until they are filled).
inline bool problemOf(const vekFileSet *fs, Why &why) {
    if (withoutArray(fs->n, fs->files))
        return why("%ld files without their entries", fs->n);
    for (long i = 0; i < fs->n; i++) {
        if (fs->files[i] == nullptr || fs->files[i]->path == nullptr) return why("file %ld has no path", i);
    }
    return false;
}

// A FLIM architecture: its layers wherever it has some.
inline bool problemOf(const vekFLIMArch *arch, Why &why) {
    if (withoutArray(arch->nlayers, arch->layer))
        return why("%d layers without their records", arch->nlayers);
    return false;
}

// The samples in use are there, and the feature matrix, when there is one, holds its values.
inline bool problemOf(const vekDataSet *Z, Why &why) {
    if (Z->nsamples < 0 || Z->nfeats < 0 || (Z->nsamples > 0 && Z->sample == nullptr))
        return why("%d samples of %d features without their records", Z->nsamples, Z->nfeats);
    return Z->data != nullptr && matrixProblem(Z->data, why);
}

// A graph's heap: it orders the graph's path values and has room and maps for its n nodes.
inline bool heapOver(const vekFHeap *Q, const float *pathval, int n) {
    return Q->value == pathval && Q->n >= n && Q->color != nullptr && Q->node != nullptr && Q->pos != nullptr;
}

// A complete graph made by vekCreateCplGraph: its arrays, a heap over its path values, and a data
// set that still holds every node's sample. One pass over the nodes, which the operations on the
// graph visit many times each.
inline bool problemOf(const vekCplGraph *g, Why &why) {
    if (g->nnodes < 1) return why("%d nodes", g->nnodes);
    if (g->node == nullptr || g->pathval == nullptr || g->ordered_nodes == nullptr)
        return why("%d nodes without their arrays", g->nnodes);
    // A graph read from a file has no heap: training makes one on first use.
    if (g->Q != nullptr && !heapOver(g->Q, g->pathval, g->nnodes))
        return why("its heap does not order its path values");
    if (g->Z == nullptr) return why("no data set");
    if (problemOf(g->Z, why)) return true;
    for (int i = 0; i < g->nnodes; i++) {
        const int s = g->node[i].sample;
        if (s < 0 || s >= g->Z->nsamples) return why("node %d stands for sample %d of %d", i, s, g->Z->nsamples);
        const int o = g->ordered_nodes[i];
        if (o < 0 || o >= g->nnodes) return why("ordered node %d is %d of %d", i, o, g->nnodes);
    }
    return false;
}

// A kNN graph made by the constructors of vekClustering.h: its arrays, a heap over its path values
// (or none yet), nodes over samples of its data set, at least k arcs per node and arcs and plateau
// neighbours between its nodes. The operations read the head of every list many times, so one walk here lets
// them trust the lists.
inline bool problemOf(const vekKnnGraph *g, Why &why) {
    if (g->nnodes < 1) return why("%d nodes", g->nnodes);
    if (g->kmax < 0 || g->k < (g->kmax > 0 ? 1 : 0) || g->k > g->kmax) return why("k %d and kmax %d", g->k, g->kmax);
    if (g->node == nullptr || g->pathval == nullptr || g->ordered_nodes == nullptr || g->maxarcw == nullptr)
        return why("%d nodes without their arrays", g->nnodes);
    // A graph read from a file has no heap: training makes one on first use.
    if (g->Q != nullptr && !heapOver(g->Q, g->pathval, g->nnodes))
        return why("its heap does not order its path values");
    if (g->Z == nullptr) return why("no data set");
    if (problemOf(g->Z, why)) return true;
    for (int i = 0; i < g->nnodes; i++) {
        const vekKnnNode &v = g->node[i];
        if (v.sample < 0 || v.sample >= g->Z->nsamples)
            return why("node %d stands for sample %d of %d", i, v.sample, g->Z->nsamples);
        if (v.root < 0 || v.root >= g->nnodes) return why("node %d has root %d", i, v.root);
        const int o = g->ordered_nodes[i];
        if (o < 0 || o >= g->nnodes) return why("ordered node %d is %d of %d", i, o, g->nnodes);
        int arcs = 0;
        for (const vekAdjSet *a = v.adj; a != nullptr; a = a->next, arcs++) {
            if (a->node < 0 || a->node >= g->nnodes) return why("node %d has neighbour %d", i, a->node);
        }
        if (arcs < g->k) return why("node %d has %d arcs for k %d", i, arcs, g->k);
        for (const vekSet *a = v.adjplat; a != nullptr; a = a->next) {
            if (a->elem < 0 || a->elem >= g->nnodes) return why("node %d has plateau neighbour %d", i, a->elem);
        }
    }
    return false;
}

// A spanning tree made by vekCreateMST: nodes over samples of its data set, arcs between its nodes.
inline bool problemOf(const vekMST *T, Why &why) {
    if (T->nnodes < 1 || T->node == nullptr) return why("%d nodes without their array", T->nnodes);
    if (T->Z == nullptr) return why("no data set");
    if (problemOf(T->Z, why)) return true;
    for (int i = 0; i < T->nnodes; i++) {
        const vekMSTNode &v = T->node[i];
        if (v.sample < 0 || v.sample >= T->Z->nsamples)
            return why("node %d stands for sample %d of %d", i, v.sample, T->Z->nsamples);
        if (v.heaviestAdj < -1 || v.heaviestAdj >= T->nnodes) return why("node %d has neighbour %d", i, v.heaviestAdj);
        for (const vekSet *a = v.adj; a != nullptr; a = a->next) {
            if (a->elem < 0 || a->elem >= T->nnodes) return why("node %d has neighbour %d", i, a->elem);
        }
    }
    return false;
}

// An iterative-OPF graph made by vekCreateGraph: its arrays, a heap over its path values, nodes
// over samples of its data set (when it has one; the clusterings report a missing one themselves)
// and arcs between its nodes.
inline bool problemOf(const vekGraph *g, Why &why) {
    if (g->nnodes < 1 || g->node == nullptr || g->pathval == nullptr)
        return why("%d nodes without their arrays", g->nnodes);
    if (g->Q == nullptr || !heapOver(g->Q, g->pathval, g->nnodes))
        return why("its heap does not order its path values");
    if (g->Z != nullptr && problemOf(g->Z, why)) return true;
    for (int i = 0; i < g->nnodes; i++) {
        const vekGraphNode &v = g->node[i];
        if (g->Z != nullptr && (v.sample < 0 || v.sample >= g->Z->nsamples))
            return why("node %d stands for sample %d of %d", i, v.sample, g->Z->nsamples);
        for (const vekAdjSet *a = v.adj; a != nullptr; a = a->next) {
            if (a->node < 0 || a->node >= g->nnodes) return why("node %d has neighbour %d", i, a->node);
        }
    }
    return false;
}

// A sampling plan: a row of marks per iteration wherever there are samples.
inline bool problemOf(const vekSampler *s, Why &why) {
    if (s->niters < 0 || s->nsamples < 0 || (s->niters > 0 && s->status == nullptr))
        return why("%d iterations of %d samples without their marks", s->niters, s->nsamples);
    for (int i = 0; s->nsamples > 0 && i < s->niters; i++) {
        if (s->status[i] == nullptr) return why("iteration %d has no marks", i);
    }
    return false;
}

// A forest made by vekCreateImageForest: its maps of one domain, its queue and relation.
inline bool problemOf(const vekImageForest *fst, Why &why) {
    const vekImage *maps[] = {fst->img, fst->pathval, fst->label, fst->root, fst->pred, fst->marker};
    for (const vekImage *m : maps) {
        if (m == nullptr) return why("a map is missing");
        if (problemOf(m, why)) return true;
        if (m->xsize != fst->img->xsize || m->ysize != fst->img->ysize || m->zsize != fst->img->zsize)
            return why("its maps have different domains");
    }
    if (fst->processed == nullptr || fst->Q == nullptr || fst->A == nullptr)
        return why("its queue or relation is missing");
    return problemOf(fst->A, why);
}

// A region graph: its nodes and maps wherever there are nodes, and a heap over its path values
// with room for every node.
inline bool problemOf(const vekRegionGraph *g, Why &why) {
    if (g->nnodes < 0) return why("%d nodes", g->nnodes);
    if (g->nnodes > 0 && (g->node == nullptr || g->root == nullptr || g->pred == nullptr || g->pathval == nullptr))
        return why("%d nodes without their maps", g->nnodes);
    if (g->Q == nullptr || g->Q->value != g->pathval || g->Q->n < g->nnodes)
        return why("no heap over its path values");
    return false;
}

// A region hierarchy: a voxel set slot per leaf and the label image they index.
inline bool problemOf(const vekRegionHierarchy *rh, Why &why) {
    if (withoutArray(rh->nleaves, rh->pixels))
        return why("%d leaves without their voxel sets", rh->nleaves);
    if (rh->label_image == nullptr) return why("no label image");
    return problemOf(rh->label_image, why);
}

// ---- Checks that stop -----------------------------------------------------------------------------

// A record given where one is required: not null, and nothing wrong with it by `problem` (which
// fills a Why as problemOf does).
template <typename Record, typename Problem>
inline void requireUsable(const Record *r, const char *function, const char *what, Problem &&problem) {
    requireArg(r, what, function);
    Why why;
    if (problem(r, why)) vekError("%s is inconsistent: %s", function, what, why.text);
}

// A record given where one is required: not null and usable.
template <typename Record>
inline void requireRecord(const Record *r, const char *function, const char *what) {
    requireUsable(r, function, what, [](const Record *x, Why &why) { return problemOf(x, why); });
}

// An optional record: null keeps its meaning, a given one must be usable.
template <typename Record>
inline void requireRecordOrNull(const Record *r, const char *function, const char *what) {
    if (r != nullptr) requireRecord(r, function, what);
}

// Any record of `n` elements in `val`, also those without a problemOf of their own.
template <typename Array>
inline void requireValues(const Array *a, const char *function, const char *what) {
    requireUsable(a, function, what, valuesProblem<Array>);
}

template <typename Matrix>
inline void requireMatrix(const Matrix *M, const char *function, const char *what = "Matrix") {
    requireUsable(M, function, what, matrixProblem<Matrix>);
}

// The typed forms: VEK_REQUIRE_RECORD(Name, Type, "What") defines requireName(record, function,
// what = "What"), VEK_REQUIRE_RECORD_OR_NULL its ...OrNull form. The default is the name the
// messages give the record when the caller does not name the argument.
#define VEK_REQUIRE_RECORD(Name, Type, default_what)                                                      \
    inline void require##Name(const Type *r, const char *function, const char *what = default_what) {      \
        requireRecord(r, function, what);                                                                  \
    }
#define VEK_REQUIRE_RECORD_OR_NULL(Name, Type, default_what)                                              \
    inline void require##Name##OrNull(const Type *r, const char *function, const char *what = default_what) { \
        requireRecordOrNull(r, function, what);                                                            \
    }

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
VEK_REQUIRE_RECORD(Hist, vekHist, "Histogram")
VEK_REQUIRE_RECORD(BMap, vekBMap, "Bit Map")
VEK_REQUIRE_RECORD(ColorTable, vekColorTable, "Color Table")
VEK_REQUIRE_RECORD(CSV, vekCSV, "CSV")
VEK_REQUIRE_RECORD(Sampler, vekSampler, "Sampler")
VEK_REQUIRE_RECORD(FileSet, vekFileSet, "File Set")
VEK_REQUIRE_RECORD(CplGraph, vekCplGraph, "Complete graph")
VEK_REQUIRE_RECORD(MST, vekMST, "Spanning tree")
VEK_REQUIRE_RECORD(KnnGraph, vekKnnGraph, "kNN graph")
VEK_REQUIRE_RECORD(ImageForest, vekImageForest, "Image Forest")

#undef VEK_REQUIRE_RECORD
#undef VEK_REQUIRE_RECORD_OR_NULL

// vekVerifyImageDomains' error under `function`: two records (images of any kind) whose domains do
// not fit each other (different, or one not within the other where that is asked).
template <typename A, typename B>
[[noreturn]] inline void reportDomains(const A *img1, const B *img2, const char *function) {
    vekError("Images with different domains:\nimg1 (xsize, ysize, zsize): (%d, %d, %d)\n"
             "img2 (xsize, ysize, zsize): (%d, %d, %d)\n",
             function, img1->xsize, img1->ysize, img1->zsize, img2->xsize, img2->ysize, img2->zsize);
}

// Two images of one domain (the message of vekVerifyImageDomains), for any two image types.
template <typename A, typename B>
inline void requireSameDomain(const A *a, const B *b, const char *function) {
    if (a->xsize != b->xsize || a->ysize != b->ysize || a->zsize != b->zsize) reportDomains(a, b, function);
}

// ---- Elements of voxel sets -----------------------------------------------------------------------

[[noreturn]] inline void invalidElement(int elem, int n, const char *function) {
    vekError("Invalid element %d: outside [0, %d)", function, elem, n);
}

inline void checkElement(int elem, int n, const char *function) {
    if (elem < 0 || elem >= n) invalidElement(elem, n, function);
}

// Every element of a set or seed set names one of n voxels: one pass over the set, before any
// element is used as an index.
inline void checkElements(const vekSet *S, int n, const char *function) {
    for (const vekSet *s = S; s != nullptr; s = s->next) checkElement(s->elem, n, function);
}

inline void checkElements(const vekLabeledSet *S, int n, const char *function) {
    for (const vekLabeledSet *s = S; s != nullptr; s = s->next) checkElement(s->elem, n, function);
}

} // namespace vek::detail
