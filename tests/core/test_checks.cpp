// Entry checks of records: a required record that is null, or one whose sizes cannot describe its
// arrays, stops with the library's error naming the function before anything reads it; optional
// arguments keep their meaning.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "classification/detail/checks.hpp"
#include "core/detail/checks.hpp"
#include "forest/detail/checks.hpp"
#include "graph/detail/checks.hpp"
#include "dataset/detail/checks.hpp"
#include "features/detail/checks.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/histogram.hpp"
#include "vek.h"
#include "vek_test.hpp"

namespace record_checks {

namespace {

using vek::test::fatalOf;

// calloc leaves every count at 0 and every pointer null, so a test sets only the fields its case
// needs. What comes back is one bare block that owns nothing else, and the tests release it with
// std::free instead of the library's destroy functions.
template <typename R>
R *zeroed() {
    return static_cast<R *>(std::calloc(1, sizeof(R)));
}

// One call and the whole text it must stop with: the error is compared for equality, so the
// function's name, the record's name and the reason all have to match.
struct Case {
    const char *name;
    std::function<void()> call;
    std::string error; // "" when the call must succeed
};

TEST(EntryChecks, NullAndInconsistentRecordsStopWithTheirNames) {
    vekImage *img = vekCreateImage(8, 6, 1);
    vekAdjRel *A = vekCircular(1.5f);
    // A default-constructed image whose sizes were set by hand, and one whose xsize was changed.
    vekImage *hollow = zeroed<vekImage>();
    // The sizes agree with the count, 8 x 6 x 1 = 48, so the null arrays are the only thing left
    // to report.
    hollow->xsize = 8;
    hollow->ysize = 6;
    hollow->zsize = 1;
    hollow->n = 48;
    vekImage *resized = vekCreateImage(8, 6, 1);
    // The count stays at 48 while the sizes now give 9 x 6 x 1 = 54. The arrays are present, so
    // this case reaches the size reason and not the one about missing arrays.
    resized->xsize = 9;
    vekAdjRel *noDisplacements = zeroed<vekAdjRel>();
    noDisplacements->n = 9;
    vekMImage *emptyM = zeroed<vekMImage>();
    // 2 columns by 3 rows do give 6 elements; only the value pointer is wrong.
    vekMatrix *M = zeroed<vekMatrix>();
    M->ncols = 2;
    M->nrows = 3;
    M->n = 6;
    // 16 bits fit the 2 bytes claimed here, but the byte array is null. The expected text
    // therefore speaks of 0 bytes, not of the nbytes field.
    vekBMap *bmap = zeroed<vekBMap>();
    bmap->n = 16;
    bmap->nbytes = 2;
    vekImageForest *forest = zeroed<vekImageForest>();
    vekFImage *fimg = vekCreateFImage(8, 6, 1);
    // The image has 8 x 6 = 48 voxels, numbered 0 to 47, so 48 is the first element outside it.
    // The set starts as a null pointer, which is the empty set.
    vekSet *S = nullptr;
    vekInsertSet(&S, 48);

    // The lambdas capture the records by reference and run only in the loop below, so the records
    // must stay alive until then. Each lambda destroys its own result, which matters for the two
    // optional-argument cases, where the call returns.
    const std::vector<Case> cases = {
        {"null image", [&] { vekImage *r = vekDilate(nullptr, A, nullptr); vekDestroyImage(&r); },
         "vekDilate: Image is NULL"},
        {"null relation", [&] { vekImage *r = vekDilate(img, nullptr, nullptr); vekDestroyImage(&r); },
         "vekDilate: Adjacency relation is NULL"},
        {"optional mask", [&] { vekImage *r = vekDilate(img, A, nullptr); vekDestroyImage(&r); }, ""},
        {"optional relation", [&] { vekImage *r = vekLabelComp(img, nullptr); vekDestroyImage(&r); }, ""},
        {"hollow image", [&] { vekImage *r = vekDilate(hollow, A, nullptr); vekDestroyImage(&r); },
         "vekDilate: Image is inconsistent: 48 voxels without their arrays"},
        {"resized image", [&] { vekImage *r = vekDilate(resized, A, nullptr); vekDestroyImage(&r); },
         "vekDilate: Image is inconsistent: its sizes 9 x 6 x 1 do not give its 48 voxels"},
        {"hollow mask", [&] { vekImage *r = vekDilate(img, A, hollow); vekDestroyImage(&r); },
         "vekDilate: Mask is inconsistent: 48 voxels without their arrays"},
        {"relation without arrays", [&] { vekImage *r = vekErode(img, noDisplacements, nullptr); vekDestroyImage(&r); },
         "vekErode: Adjacency relation is inconsistent: 9 displacements without their arrays"},
        {"the part's own text", [&] { vekIntArray *r = vekGetObjectLabels(nullptr); vekDestroyIntArray(&r); },
         "vekGetObjectLabels: Label Image is NULL"},
        {"zero-filled multiband image", [&] { vekMImage *r = vekCopyMImage(emptyM); vekDestroyMImage(&r); },
         "vekCopyMImage: Image is inconsistent: no value matrix"},
        {"matrix without values", [&] { vekMatrix *r = vekCopyMatrix(M); vekDestroyMatrix(&r); },
         "vekCopyMatrix: Matrix is inconsistent: 6 elements without their values"},
        {"bit map without bytes", [&] { vekBMap *r = vekCopyBMap(bmap); vekDestroyBMap(&r); },
         "vekCopyBMap: Bit Map is inconsistent: 16 bits in 0 bytes"},
        {"zero-filled forest", [&] { vekResetImageForest(forest); },
         "vekResetImageForest: Image Forest is inconsistent: a map is missing"},
        {"set element outside the image", [&] { vekFImageSetValue(fimg, S, 1.0f); },
         "vekFImageSetValue: Invalid element 48: outside [0, 48)"},
    };
    // EXPECT rather than ASSERT: a mismatch in one case still lets the others run and the records
    // be released.
    for (const Case &c : cases) EXPECT_EQ(fatalOf(c.call), c.error) << c.name;

    vekDestroySet(&S);
    vekDestroyFImage(&fimg);
    std::free(forest);
    std::free(bmap);
    std::free(M);
    std::free(emptyM);
    std::free(noDisplacements);
    vekDestroyImage(&resized);
    std::free(hollow);
    vekDestroyAdjRel(&A);
    vekDestroyImage(&img);
}

// Legitimate shapes at the edges must pass: an image of 0 voxels, a matrix with 5 rows of 0
// columns, and a bit map of 13 bits, which does not fill its last byte.
TEST(EntryChecks, RecordsMadeByTheLibraryHaveNoProblem) {
    vek::detail::Why why;
    vekImage *img = vekCreateImage(0, 0, 0);
    vekMImage *mimg = vekCreateMImage(3, 2, 1, 4);
    vekMatrix *M = vekCreateMatrix(0, 5);
    vekBMap *bmap = vekCreateBMap(13);
    vekAdjRel *A = vekCircular(1.0f);
    vekImage *grey = vekCreateImage(4, 3, 1);
    vekImageForest *fst = vekCreateImageForest(grey, A);
    // problemOf returns true when it finds a problem and leaves the reason in why.text, which is
    // printed here only if the expectation fails.
    EXPECT_FALSE(vek::detail::problemOf(img, why)) << why.text;
    EXPECT_FALSE(vek::detail::problemOf(mimg, why)) << why.text;
    EXPECT_FALSE(vek::detail::problemOf(M, why)) << why.text;
    EXPECT_FALSE(vek::detail::problemOf(bmap, why)) << why.text;
    EXPECT_FALSE(vek::detail::problemOf(fst, why)) << why.text;
    // The forest was built from grey and A, so it goes before them.
    vekDestroyImageForest(&fst);
    vekDestroyImage(&grey);
    vekDestroyAdjRel(&A);
    vekDestroyBMap(&bmap);
    vekDestroyMatrix(&M);
    vekDestroyMImage(&mimg);
    vekDestroyImage(&img);
}

// Each record type reaches its own check, wherever the check is declared: hollow records of every
// subsystem give their own reason.
TEST(EntryChecks, HollowRecordsOfEverySubsystemGiveTheirOwnReason) {
    // The generic parameter keeps the record's static type, so overload resolution picks the check
    // of that type. The reason is copied into a string before the local Why goes away, and
    // "(none)" marks a record that was accepted.
    const auto problem = [](const auto *record) {
        vek::detail::Why why;
        return vek::detail::problemOf(record, why) ? std::string(why.text) : std::string("(none)");
    };
    vekAdjRel *A = vekCircular(1.0f);
    vekKernel *K = zeroed<vekKernel>();
    vekMMKernel *bank = zeroed<vekMMKernel>();
    // With a relation in place the bank gets past the reason that K stops at, and its missing
    // weights are reported. The bank only borrows A, which is destroyed once, at the end.
    bank->A = A;
    bank->nkernels = 2;
    bank->nbands = 3;
    vekMImageArray *images = zeroed<vekMImageArray>();
    images->n = 1;
    vekHist *hist = zeroed<vekHist>();
    hist->nbins = 4;
    vekCSV *csv = zeroed<vekCSV>();
    csv->nrows = 2;
    csv->ncols = 3;
    vekFileSet *files = zeroed<vekFileSet>();
    files->n = 1;
    vekDataSet *Z = zeroed<vekDataSet>();
    Z->nsamples = 3;
    Z->nfeats = 2;
    vekSampler *sampler = zeroed<vekSampler>();
    sampler->niters = 2;
    sampler->nsamples = 5;
    vekCplGraph *cpl = zeroed<vekCplGraph>();
    vekKnnGraph *knn = zeroed<vekKnnGraph>();
    // One node keeps this graph from being refused for having none, as cpl is; what remains wrong
    // is k = 2 above kmax = 1.
    knn->nnodes = 1;
    knn->k = 2;
    knn->kmax = 1;
    // These four stay entirely zero. A count of 0 does not excuse missing arrays: the expected
    // reasons for mst and graph name 0 nodes and still refuse them.
    vekMST *mst = zeroed<vekMST>();
    vekGraph *graph = zeroed<vekGraph>();
    vekRegionGraph *regions = zeroed<vekRegionGraph>();
    vekRegionHierarchy *hierarchy = zeroed<vekRegionHierarchy>();
    vekFLIMArch *arch = zeroed<vekFLIMArch>();
    arch->nlayers = 2;

    // Each check runs while this list is built, so the texts are already copies when the records
    // are freed.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {problem(K), "no adjacency relation"},
        {problem(bank), "2 kernels of 3 bands without their weights"},
        {problem(images), "1 elements without their values"},
        {problem(hist), "4 bins without their values"},
        {problem(csv), "2 x 3 cells without their data"},
        {problem(files), "1 files without their entries"},
        {problem(Z), "3 samples of 2 features without their records"},
        {problem(sampler), "2 iterations of 5 samples without their marks"},
        {problem(cpl), "0 nodes"},
        {problem(knn), "k 2 and kmax 1"},
        {problem(mst), "0 nodes without their array"},
        {problem(graph), "0 nodes without their arrays"},
        {problem(regions), "no heap over its path values"},
        {problem(hierarchy), "no label image"},
        {problem(arch), "2 layers without their records"},
    };
    for (const auto &[got, expected] : cases) EXPECT_EQ(got, expected);

    // Freeing the record alone is enough, since none of them was given arrays of its own.
    for (void *p : std::vector<void *>{K, bank, images, hist, csv, files, Z, sampler, cpl, knn, mst, graph, regions,
                                       hierarchy, arch})
        std::free(p);
    vekDestroyAdjRel(&A);
}

} // namespace

// A graph's heap must order the graph's own path values with room for every node; the clustering
// graphs may have none yet (training makes one), the iterative-OPF graph always needs one.
TEST(EntryChecks, GraphHeapsMustOrderTheirPathValues) {
    vekDataSet *Z = vekCreateDataSet(6, 2);
    for (int i = 0; i < Z->nsamples; i++) {
        // Every sample is marked for training before the graphs are built from the set. The
        // features are i and 2i, so sample 3 is (3, 6) and no two samples coincide.
        Z->sample[i].status = VEK_TRAIN;
        for (int j = 0; j < Z->nfeats; j++) Z->sample[i].feat[j] = static_cast<float>(i * (j + 1));
    }
    vekGraph *g = vekCreateGraph(Z);
    vekKnnGraph *knn = vekCreateKnnGraph(Z, 2);
    // As long as the sample count, so when it stands in for the path values only its address gives
    // it away.
    float other[6] = {};
    vek::detail::Why why;
    // why is shared by all the calls, so it is reset first and no earlier reason can linger.
    const auto problem = [&](const auto *record) {
        why = vek::detail::Why{};
        return vek::detail::problemOf(record, why) ? std::string(why.text) : std::string();
    };
    const std::string wrongHeap = "its heap does not order its path values";

    EXPECT_EQ(problem(g), "");
    // Each defect is undone before the next is made, so every expectation sees a single fault and
    // the graph is whole again when it is destroyed.
    float *const values = g->Q->value;
    g->Q->value = other;
    EXPECT_EQ(problem(g), wrongHeap);
    g->Q->value = values;
    // The heap now has one place fewer than before, too few for every node, though it orders the
    // right values.
    g->Q->n--;
    EXPECT_EQ(problem(g), wrongHeap);
    g->Q->n++;
    vekFHeap *const heap = g->Q;
    g->Q = nullptr;
    EXPECT_EQ(problem(g), wrongHeap);
    g->Q = heap;

    EXPECT_EQ(problem(knn), "");
    vekFHeap *const knnHeap = knn->Q;
    // The lines below read through this pointer, so the test stops here if training's heap was not
    // made along with the graph.
    ASSERT_NE(knnHeap, nullptr);
    knn->Q = nullptr;
    EXPECT_EQ(problem(knn), "");
    knn->Q = knnHeap;
    // A missing heap is accepted for this graph, but one that is present must still order the
    // graph's own values.
    float *const knnValues = knnHeap->value;
    knnHeap->value = other;
    EXPECT_EQ(problem(knn), wrongHeap);
    knnHeap->value = knnValues;

    // Both graphs were built from Z and are released before it.
    vekDestroyKnnGraph(&knn);
    vekDestroyGraph(&g);
    vekDestroyDataSet(&Z);
}

} // namespace record_checks
