// Images, multiband images, regions, seeds, boxes, tiles, edges, kernel banks, matrices and forest
// roots to data sets; the patch records of multiband images; true labels from images and seeds.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/output.hpp"
#include "core/detail/owned.hpp"
#include "dataset/detail/checks.hpp"
#include "dataset/detail/dataset.hpp"
#include "dataset/detail/voxelsamples.hpp"
#include "forest/detail/checks.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/neighborhood.hpp"
#include "processing/detail/features.hpp"
#include "vekAdjacency.h"
#include "vekBoundingBox.h"
#include "vekCommon.h"
#include "vekDataSet.h"
#include "vekDialog.h"
#include "vekImageGradient.h"
#include "vekLabelImage.h"
#include "vekRoi.h"
#include "vekThreshold.h"

using namespace vek::detail;

namespace {

// Turns voxels, and a few other records, into data set samples by a shared pattern: check the
// arguments, choose the voxels or pairs to sample, allocate the records, then write features, id
// and status in a loop. In the threaded loops a sample's index is known beforehand (a voxel
// number, a place in a VoxelList, a position in a BoxWalk, a pair number), so threads write
// different records without coordinating. Features come from a voxel source's put, either one
// value per band or, through gatherNeighbours, one per band and neighbour. Several conversions
// then attach their source with vekCopyRefData before releasing the result to the caller. The last
// functions work the other way round, writing true labels into a data set the caller already
// holds.
constexpr unsigned kSeedStatus = VEK_UNKNOWN | VEK_TRAIN | VEK_SUPERVISED;

// ---- A data set written in one pass ----

// A data set of n samples of nfeats features (an own matrix, as vekCreateDataSet makes it) whose
// sample records and features are written once, by the conversion's own loop: init(i) gives sample
// i the defaults and its row, which starts at zero when the conversion leaves entries unwritten
// (neighbours outside the image) and is left to the caller otherwise. Every record is initialised.
class NewDataSet {
  public:
    // The choice depends on the caller's loop: kWritten leaves the row uninitialised, so the loop
    // must store all nfeats entries. A loop that may skip a neighbour needs kZeroed.
    enum Rows { kZeroed, kWritten };

    // The 64-bit count goes through sampleCount before it becomes an int, which is what lets init
    // narrow its index later. Until the loop has called init for each index, the records hold no
    // defined content, so nothing may read them earlier.
    NewDataSet(std::int64_t n, int nfeats, Rows rows, const char *function)
        : Z_(newDataSetForCopy(sampleCount(n, function), nfeats, function)), zeroed_(rows == kZeroed),
          rowBytes_(sizeof(float) * static_cast<std::size_t>(nfeats)) {}

    // Call it once per index, before writing to the sample: it resets the record, so a second call
    // would discard what was stored. Calls for different indices touch different records and rows,
    // which is why the parallel loops can use it without a lock.
    vekSample &init(long i) const {
        vekSample &s = freshSample(Z_.get(), static_cast<int>(i));
        // All-zero bytes are 0.0f, so a memset is enough. A data set without features has
        // rowBytes_ 0 and no row to clear.
        if (zeroed_ && rowBytes_ > 0) std::memset(s.feat, 0, rowBytes_);
        return s;
    }

    // Elementary operations of writing one record and its row into fresh pages, on top of the
    // conversion's own work: about 30 ns a sample on one core for a million voxels of three bands.
    static constexpr long long kRecordWork = 64;

    // fill(sample, voxel(i)) for every sample i, in parallel (workPerSample elementary operations
    // each besides the record): the one loop of the conversions whose samples are voxels of a list
    // or of the image.
    template <typename Voxel, typename Fill>
    void fill(long n, long long workPerSample, Voxel voxel, Fill fill) const {
        // The record cost is added to the caller's figure, so cheap conversions still get threads.
        // With 4 operations per sample, 1000 samples count as 1000 * (4 + 64) = 68000.
        const int nt = threadsFor(n * (workPerSample + kRecordWork));
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
        // Inside this method the name fill means the parameter, so this calls the conversion's own
        // function and does not recurse. That function runs on several threads at once and should
        // write nothing but the sample it is given.
        for (long i = 0; i < n; i++) fill(init(i), voxel(i));
    }

    // Lends the data set while this object keeps ownership, for attaching reference data or class
    // counts after the loop.
    vekDataSet *get() const { return Z_.get(); }
    // Hands ownership to the caller. Z_ is empty afterwards, so init, fill and get must not be
    // used any more.
    vekDataSet *release() { return Z_.release(); }

  private:
    DataSetPtr Z_;
    bool zeroed_;
    std::size_t rowBytes_;
};

// ---- Voxel selections ----

// The voxels p (increasing) for which keep(p) holds, and their number.
struct VoxelList {
    Buffer<int> voxel;
    int n = 0;
    // Sample i's voxel, for NewDataSet::fill.
    auto at() const {
        // The returned function holds a bare pointer into the list's buffer, so the VoxelList has
        // to outlive the fill that uses it.
        return [v = voxel.get()](long i) { return v[i]; };
    }
};

// Sample i is voxel i.
inline int sameVoxel(long i) { return static_cast<int>(i); }

// Works in two passes, one counting and one storing, so the buffer has exactly the needed size.
// keep must give the same answer both times: if it accepted more voxels in the second pass, the
// writes would run past the buffer. When no voxel qualifies, the list has n equal to 0.
template <typename Keep>
VoxelList selectVoxels(long nvoxels, Keep keep, const char *function) {
    VoxelList list;
    long count = 0;
    for (long p = 0; p < nvoxels; p++) count += keep(static_cast<int>(p)) ? 1 : 0;
    list.voxel.reset(allocUninitializedArray<int>(static_cast<std::size_t>(count), function));
    for (long p = 0; p < nvoxels; p++) {
        if (keep(static_cast<int>(p))) list.voxel[list.n++] = static_cast<int>(p);
    }
    return list;
}

// Coordinates of voxel p of a domain.
inline vekVoxel coordsOf(long p, int xsize, int ysize) {
    // With xsize 10 and ysize 5, voxel 123 gives plane 50 and r 23, hence x = 3, y = 2, z = 2.
    // Both sizes must be positive, since they are divisors here.
    const long plane = static_cast<long>(xsize) * ysize;
    const long r = p % plane;
    return vekVoxel{static_cast<int>(r % xsize), static_cast<int>(r / xsize), static_cast<int>(p / plane), 0};
}

// The sorted distinct positive values of a label image. Labels come in runs along rows, so only the
// first voxel of each run is a candidate: the sort sees few values for a segmentation.
struct Labels {
    Buffer<int> value;
    int n = 0;
    // The position of label v (which must be one of them); `last` caches the previous answer.
    int find(int v, int &lastValue, int &lastIndex) const {
        // The cache belongs to the caller, which keeps find const. It must start at a value that
        // is not a label: labelMeans starts with 0, which is never in the list, so the first
        // lookup does the binary search. For neighbouring voxels of one label the search is then
        // skipped.
        if (v != lastValue) {
            lastIndex = static_cast<int>(std::lower_bound(value.get(), value.get() + n, v) - value.get());
            lastValue = v;
        }
        return lastIndex;
    }
};

// The returned values are increasing, so a label's position serves as its sample number. The
// buffer is sized for the worst case, in which each voxel starts a new run.
Labels positiveLabels(const vekImage *label_img, const char *function) {
    Labels labels;
    const long n = label_img->n;
    labels.value.reset(allocUninitializedArray<int>(static_cast<std::size_t>(n), function));
    int last = 0;
    for (long p = 0; p < n; p++) {
        const int v = label_img->val[p];
        // last survives background voxels, so a label that resumes after a gap is not stored
        // again. The row 5 5 0 5 2 2 stores 5 and 2, which sort to 2 and 5.
        if (v > 0 && v != last) labels.value[labels.n++] = v;
        if (v > 0) last = v;
    }
    int *first = labels.value.get();
    std::sort(first, first + labels.n);
    // std::unique removes adjacent duplicates only, so it depends on the sort just before. The
    // same label met in separate rows is merged here.
    labels.n = static_cast<int>(std::unique(first, first + labels.n) - first);
    return labels;
}

// ---- Boxes ----

[[noreturn]] void boxOutside(const char *which, vekVoxel v, int xsize, int ysize, int zsize,
                             const char *function) {
    vekError(
        "%s Point (%d, %d, %d) of the Bound. Box is not a valid pixel/voxel for image with size (%d, %d, %d)",
        function, which, v.x, v.y, v.z, xsize, ysize, zsize);
}

bool inDomain(vekVoxel v, int xsize, int ysize, int zsize) {
    return v.x >= 0 && v.x < xsize && v.y >= 0 && v.y < ysize && v.z >= 0 && v.z < zsize;
}

// An inclusive box checked against a domain: begin inside, end not before begin; an end outside is
// clipped with a warning (clip) or refused (!clip).
vekBoundingBox checkedBox(vekBoundingBox bb, int xsize, int ysize, int zsize, bool clip, const char *function) {
    if (!inDomain(bb.begin, xsize, ysize, zsize))
        boxOutside("Initial", bb.begin, xsize, ysize, zsize, function);
    // Tested before any clipping, so a reversed box is refused in both modes and is not mistaken
    // for one that merely leaves the image.
    if (bb.end.x < bb.begin.x || bb.end.y < bb.begin.y || bb.end.z < bb.begin.z) {
        vekError("The bounding box ends at (%d, %d, %d), before its beginning (%d, %d, %d)", function, bb.end.x,
                 bb.end.y, bb.end.z, bb.begin.x, bb.begin.y, bb.begin.z);
    }
    if (!inDomain(bb.end, xsize, ysize, zsize)) {
        if (!clip) boxOutside("Final", bb.end, xsize, ysize, zsize, function);
        vekWarning(
            "Final Point (%d, %d, %d) of the Bound. Box is not a valid pixel/voxel for image with size (%d, "
            "%d, %d).\n It will copied/inserted what it is possible",
            function, bb.end.x, bb.end.y, bb.end.z, xsize, ysize, zsize);
        // The end is inclusive, so the last valid coordinate is size - 1. With xsize 100, a box
        // from x = 90 to 120 becomes 90 to 99, ten columns. Clipping cannot produce an empty box,
        // because begin was found inside the domain and end is not before it.
        bb.end.x = std::min(bb.end.x, xsize - 1);
        bb.end.y = std::min(bb.end.y, ysize - 1);
        bb.end.z = std::min(bb.end.z, zsize - 1);
    }
    return bb;
}

// The voxels of a checked inclusive box: sample k is voxel begin + (k mod nx, k / nx mod ny, k /
// (nx ny)), visited row by row (rows in parallel when `parallel`).
struct BoxWalk {
    // The box must already have passed checkedBox: the walk computes voxel numbers from it without
    // testing them against the domain. Both corners belong to the box, hence the + 1 in the
    // extents.
    vekBoundingBox bb;
    int nx, ny, nz;
    int xsize, plane;

    BoxWalk(vekBoundingBox box, int xs, int ys)
        : bb(box), nx(box.end.x - box.begin.x + 1), ny(box.end.y - box.begin.y + 1),
          nz(box.end.z - box.begin.z + 1), xsize(xs), plane(xs * ys) {}

    // Widening the first factor makes the whole product 64-bit, so a large box does not overflow
    // before the caller checks the count.
    std::int64_t count() const { return std::int64_t{nx} * ny * nz; }

    // body(k, p) for every voxel of the box.
    template <typename Body>
    void forEach(bool parallel, long long workPerVoxel, Body &&body) const {
        // Rows of all planes are numbered in one sequence so that the threads share a single loop.
        // With nx 4 and ny 3, row 5 lies at y offset 2 and z offset 1, and its first sample is k0
        // = 20. As k follows from r and x alone, the numbering does not depend on the thread
        // count, and with parallel set body must tolerate concurrent calls for different k.
        const long rows = static_cast<long>(ny) * nz;
        const int nt = parallel ? threadsFor(count() * workPerVoxel) : 1;
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
        for (long r = 0; r < rows; r++) {
            const int y = bb.begin.y + static_cast<int>(r % ny), z = bb.begin.z + static_cast<int>(r / ny);
            const long k0 = r * nx;
            const int p0 = bb.begin.x + y * xsize + z * plane;
            for (int x = 0; x < nx; x++) body(k0 + x, p0 + x);
        }
    }
};

// ---- Neighbourhood features ----

// The relation of the integer-image forms: the caller's, or a 3 x 3 (x 3) one made here.
struct ChosenRelation {
    // Filled only when the relation was made here, so a relation passed by the caller is never
    // freed. Users read A, which points either into owned or at the caller's object, and so the
    // struct must stay alive while A is in use.
    AdjRelPtr owned;
    const vekAdjRel *A;
};

ChosenRelation relationFor(const vekImage *img, const vekAdjRel *A) {
    ChosenRelation r;
    // The radii are the square roots of 2 and 3, the distances to the diagonal neighbours in the
    // plane and to the corner neighbours in space. The number of planes decides which of the two
    // is made.
    if (A == nullptr) r.owned.reset(img->zsize > 1 ? vekSpheric(1.7320508f) : vekCircular(1.4142135f));
    r.A = A != nullptr ? A : r.owned.get();
    return r;
}

// Band b of the i-th neighbour of a voxel at entry b n + i of row: the walk hands out every
// neighbour inside the domain with its index in the relation, and the others keep their zeros.
template <typename Voxels, typename Around>
inline void gatherNeighbours(const Voxels &src, const Around &around, float *row, int n) {
    // Entries are grouped by band, not by neighbour: with n = 9, neighbour 4 of band 2 lands at 2
    // * 9 + 4 = 22. Neighbours outside the domain are not visited, so their entries hold whatever
    // the row held before; callers in need of zeros must clear the row first.
    around.forEach([&](int q, int i) { src.put(q, row + i, n); });
}

// ---- Seeds ----

struct SeedSummary {
    int count = 0;
    // Start values that the first seed replaces. For an empty list they remain as they are, and
    // seedsToDataSet tests count before it uses lmax.
    int lmin = INT_MAX, lmax = INT_MIN;
};

// Runs before the data set exists, because the list has no stored length and the shift of the
// labels depends on its smallest label. checkElements takes an int limit, so the voxel count is
// capped at INT_MAX.
SeedSummary summariseSeeds(const vekLabeledSet *seeds, long nvoxels, const char *function) {
    SeedSummary s;
    checkElements(seeds, static_cast<int>(std::min<long>(nvoxels, INT_MAX)), function);
    for (const vekLabeledSet *q = seeds; q != nullptr; q = q->next) {
        if (s.count == INT_MAX) vekError("Cannot allocate memory space", function);
        s.count++;
        s.lmin = std::min(s.lmin, q->label);
        s.lmax = std::max(s.lmax, q->label);
    }
    return s;
}

template <typename Voxels>
vekDataSet *seedsToDataSet(const Voxels &src, const vekLabeledSet *seeds, long nvoxels, const char *function) {
    // Samples follow the list order, and a voxel listed twice gives two samples.
    const SeedSummary sum = summariseSeeds(seeds, nvoxels, function);
    DataSetPtr Z(vekCreateDataSet(sum.count, src.bands()));
    // Labels starting at 0 move up by one so that the true labels start at 1: seeds labelled 0, 1,
    // 2 become 1, 2, 3 with nclasses 3. Labels already starting at 1 are stored unchanged, and 1,
    // 2, 3 also gives nclasses 3.
    const int shift = sum.lmin == 0 ? 1 : 0;
    int i = 0;
    for (const vekLabeledSet *q = seeds; q != nullptr; q = q->next, i++) {
        vekSample &s = Z->sample[i];
        src.put(q->elem, s.feat, 1);
        s.id = q->elem;
        s.truelabel = q->label + shift;
        s.status = kSeedStatus;
    }
    // An empty set leaves the maximum search at its start value.
    Z->nclasses = sum.count == 0 ? INT_MIN : sum.lmax + shift;
    return Z.release();
}

// ---- Multiband images ----

// Coordinates scaled, after the m bands.
inline void putCoords(float *row, int m, int k, vekVoxel u, float scale) {
    // k is 0, 2 or 3, and the row must have m + k entries. With k = 0 nothing is written, so
    // callers need no test of their own. The z coordinate is stored for k = 3 alone, which the
    // callers choose for images of several planes.
    if (k == 0) return;
    row[m] = static_cast<float>(u.x) * scale;
    row[m + 1] = static_cast<float>(u.y) * scale;
    if (k == 3) row[m + 2] = static_cast<float>(u.z) * scale;
}

// One sample per label: mean bands, and the voxel nearest the mean position that carries it.
vekDataSet *labelMeans(const vekMImage *mimg, const vekImage *label_img, const Labels &labels, int k,
                       float scale, const char *function) {
    // Accumulates band and coordinate sums per label in one pass, then builds one sample per label
    // from the means. Sample j belongs to labels.value[j], so the samples are in increasing label
    // order. The label image must have the domain of mimg, since both are read with the same voxel
    // number; mimageToDataSet checks this before calling.
    const int m = static_cast<int>(mimg->m), L = labels.n;
    const std::size_t nl = static_cast<std::size_t>(L);
    Buffer<double> bandSum(allocArray<double>(nl * static_cast<std::size_t>(m), function));
    Buffer<std::int64_t> coordSum(allocArray<std::int64_t>(nl * 4, function)); // x, y, z, count
    const int *label = label_img->val;
    // One sequential pass in raster order: the sums do not depend on the thread count, and the
    // coordinate sums are exact integers.
    const int xs = mimg->xsize, ys = mimg->ysize;
    int lastValue = 0, lastIndex = 0;
    long p = 0;
    for (int z = 0; z < mimg->zsize; z++) {
        for (int y = 0; y < ys; y++) {
            for (int x = 0; x < xs; x++, p++) {
                // p advances with x in the loop header, so it remains the raster index across rows
                // and planes, background voxels included.
                const int v = label[p];
                if (v <= 0) continue;
                const int j = labels.find(v, lastValue, lastIndex);
                const float *row = mimg->val[p];
                double *sum = bandSum.get() + static_cast<std::size_t>(j) * static_cast<std::size_t>(m);
                for (int b = 0; b < m; b++) sum[b] += row[b];
                std::int64_t *c = coordSum.get() + static_cast<std::size_t>(j) * 4;
                c[0] += x;
                c[1] += y;
                c[2] += z;
                c[3] += 1;
            }
        }
    }
    NewDataSet out(L, m + k, NewDataSet::kWritten, function);
    const bool is3D = mimg->zsize > 1;
    for (int j = 0; j < L; j++) {
        const std::int64_t *c = coordSum.get() + static_cast<std::size_t>(j) * 4;
        // At least 1, since labels was collected from this same image; the divisions below
        // therefore need no test for zero.
        const std::int64_t count = c[3];
        vekSample &s = out.init(j);
        s.status = VEK_TEST;
        const double *sum = bandSum.get() + static_cast<std::size_t>(j) * static_cast<std::size_t>(m);
        for (int b = 0; b < m; b++) s.feat[b] = static_cast<float>(sum[b] / static_cast<double>(count));
        // Rounded half away from zero: the sums are non-negative.
        const auto centre = [&](int axis) { return static_cast<int>((2 * c[axis] + count) / (2 * count)); };
        // Coordinates summing to 7 over 2 voxels have mean 3.5, and (2 * 7 + 2) / (2 * 2) = 4. The
        // mean of coordinates inside the domain stays inside it, so the voxel number pc computed
        // from u can be read directly.
        const vekVoxel u{centre(0), centre(1), centre(2), 0};
        const int pc = u.x + mimg->tby[u.y] + mimg->tbz[u.z];
        const int v = labels.value[j];
        int id = -1;
        // The centre of a bent or ring-shaped region can fall on another label or on background.
        // In that case the id has to come from the search below.
        if (label[pc] == v) {
            id = pc;
        } else {
            // The search radius grows with the region: 50 voxels give sqrt(25) + 1 = 6. It limits
            // the work, and a label whose voxels lie far from their common centre, such as one
            // made of two distant parts, can end without an id.
            const float radius =
                static_cast<float>(static_cast<int>(std::sqrt(static_cast<double>(count) / 2.0)) + 1);
            AdjRelPtr A(is3D ? vekSpheric(radius) : vekCircular(radius));
            const Neighborhood nb = neighborhoodOf(A.get(), mimg, function);
            // The walk stops at the first neighbour carrying the label, whose number is left in
            // id. If none is found, id keeps -1 and the warning follows.
            nb.anyOf(
                pc,
                [&](int q) {
                    if (label[q] != v) return false;
                    id = q;
                    return true;
                },
                [] { return false; });
            if (id < 0) {
                vekWarning("Sample id not found for label %d, this function only guarantee to find the "
                           "centroids for connected components for efficiency purposes, TO NOT CHANGE THIS",
                           function, v);
            }
        }
        s.id = id;
        // The coordinates describe the voxel named by id, so that features and id agree. Without
        // an id they fall back to the rounded centre u. The band means are not affected by this
        // choice.
        putCoords(s.feat, m, k, id >= 0 ? coordsOf(id, mimg->xsize, mimg->ysize) : u, scale);
    }
    return out.release();
}

// ---- Box data sets of a multiband data set ----

// The multiband reference image of Z, checked for the box and tile forms.
const vekMImage *boxSource(const vekDataSet *Z, const char *function) {
    requireDataSet(Z, function);
    if (Z->ref_data == nullptr) vekError("Image is NULL", function);
    if (Z->ref_data_type != VEK_REF_DATA_MIMAGE)
        vekError("The referenced data type of the dataset is not an mimage ", function);
    const auto *mimg = static_cast<const vekMImage *>(Z->ref_data);
    requireMImage(mimg, function, "Reference Data");
    // The box forms read Z->sample[p] as the record of voxel p. A data set made from a mask or
    // from seeds has fewer samples, and its indices would not be voxel numbers.
    if (static_cast<long>(Z->nsamples) != static_cast<long>(mimg->n)) {
        vekError("The data set has %d samples, not one per voxel of its reference image (%lu)", function,
                 Z->nsamples, mimg->n);
    }
    requireFeatures(Z, function);
    return mimg;
}

// The records of a box data set, allocated; fillBox writes them.
vekDataSet *allocBox(const vekDataSet *Z, const BoxWalk &walk, bool copy_feats, const char *function) {
    // Allocates in one step and fills in another, so that the tile code can do everything that may
    // fail before its parallel loop. copy_feats must have the same value here and in fillBox,
    // because it decides whether the samples get rows to copy features into.
    const int count = sampleCount(walk.count(), function);
    DataSetPtr out(copy_feats ? vekCreateDataSet(count, Z->nfeats)
                              : vekCreateDataSetWithoutFeatsVector(count, Z->nfeats));
    auto *box = allocArray<vekBoundingBox>(1, function);
    *box = walk.bb;
    // The data set carries its box as reference data, in coordinates of the whole image. The kind
    // kRefDataBox tells readers that the pointer is a box and not an image.
    out->ref_data = box;
    out->ref_data_type = kRefDataBox;
    out->nclasses = Z->nclasses;
    out->ngroups = Z->ngroups;
    return out.release();
}

// Nothing here can fail: it runs inside the tiles' parallel loop.
void fillBox(const vekDataSet *Z, vekDataSet *out, const BoxWalk &walk, bool copy_feats, bool parallel) {
    // p indexes the full data set and k the box, so samples are copied from scattered rows into
    // consecutive records. The copied status is replaced by VEK_TEST, which is why the number of
    // training samples is set to 0 afterwards.
    walk.forEach(parallel, Z->nfeats + 8, [&](long k, int p) {
        vekSample &s = out->sample[k];
        vekCopySample(&Z->sample[p], &s, Z->nfeats, copy_feats);
        s.status = VEK_TEST;
    });
    out->ntrainsamples = 0;
}

// ---- Edges ----

inline void edgeFeatures(const float *a, const float *b, float *out, int m) {
    // The geometric mean per band: values 4 and 9 give 6. For a pair of a voxel with itself the
    // result is the absolute value of the band. The product must not be negative for the result to
    // be a number.
    for (int j = 0; j < m; j++) out[j] = std::sqrt(a[j] * b[j]);
}

// visit(i, q) for the displacements i = 1..A->n-1 of voxel p in order, q the displaced voxel or p
// itself when it leaves the domain.
template <typename Around, typename Visit>
inline void forEachPair(int p, int k, const Around &around, Visit &&visit) {
    // next is the first displacement not yet reported. With k = 4 and a walk that yields
    // displacements 2 and 4, the visits are (1, p), (2, q), (3, p), (4, q). Thus visit runs
    // exactly k times per voxel, which the p * k + i - 1 numbering relies on. The walk must yield
    // indices from 1 upwards in increasing order; an index 0 would be written into the previous
    // voxel's range.
    int next = 1;
    around.forEach([&](int q, int i) {
        for (; next < i; next++) visit(next, p);
        visit(i, q);
        next = i + 1;
    });
    for (; next <= k; next++) visit(next, p);
}

// ---- Labels onto data sets ----

// The working binary image of vekAttachBinaryLabelImageToDataSet: img itself, or one made here.
struct WorkingImage {
    // img is the image to read. It points at owned when a conversion was needed and at the
    // caller's image otherwise, so it must not be used after this struct is gone.
    ImagePtr owned;
    const vekImage *img;
};

WorkingImage binaryWorkingImage(const vekImage *label_img, const char *function) {
    WorkingImage w;
    w.img = label_img;
    // A colour image is reduced to grey first, so that the tests and the threshold below work on a
    // single band.
    if (label_img->Cb != nullptr && label_img->Cr != nullptr) {
        w.owned.reset(vekImageGray(label_img));
        w.img = w.owned.get();
    }
    bool threshold = false;
    if (!vekIsBinaryImage(w.img)) {
        vekWarning("The provided label image has more than two labels, a threshold will be applied", function);
        threshold = true;
    } else {
        threshold = vekMaximumValue(w.img) > 1;
    }
    if (threshold) {
        // The new image is built before owned is replaced, because w.img may point at the grey
        // image that owned still holds. Assigning first would free the input of the threshold.
        ImagePtr t(vekThreshold(w.img, 128, 255, 1));
        w.owned = std::move(t);
        w.img = w.owned.get();
    }
    return w;
}

// The neighbourhood features of one voxel into a caller's sample.
void extractAdjacencyFeats(const vekImage *img, int p, const vekAdjRel *A, vekSample *sample, bool colour,
                                  const char *fn) {
    // Writes the features of voxel p alone, A->n entries for grey and three times as many for
    // colour, and the sample's row must have that room. The row is not cleared here: entries of
    // neighbours outside the image keep the values the caller left in them.
    requireImage(img, fn);
    requireAdjRel(A, fn);
    requireArg(sample, "Sample", fn);
    if (p < 0 || p >= img->n) vekError("Voxel %d is outside the image of %d voxels", fn, p, img->n);
    if (colour && (img->Cb == nullptr || img->Cr == nullptr)) vekError("The image has no colour", fn);
    if (A->n > 0 && sample->feat == nullptr) vekError("Sample has no feature vector", fn);
    const Neighborhood nb = neighborhoodOf(A, img, fn, Origin::kVisit);
    nb.around(p, [&](const auto &around) {
        if (colour) {
            gatherNeighbours(ColourVoxels{img->val, img->Cb, img->Cr}, around, sample->feat, A->n);
        } else {
            gatherNeighbours(GreyVoxels{img->val}, around, sample->feat, A->n);
        }
    });
}

} // namespace

// Produces one of three layouts: a sample per voxel without a label image, a sample per voxel of
// the region when the image has a single positive label, and a sample per label when it has more.
// Labels 3 and 7 give two samples, whereas label 5 alone gives as many as it has voxels. Reference
// data is left unset, so the caller attaches it by copy or by adoption.
vekDataSet *vek::detail::mimageToDataSet(const vekMImage *mimg, const vekImage *label_img, float coord_scale) {
    constexpr const char *fn = "vekMImageToDataSet";
    requireMImage(mimg, fn);
    const int m = static_cast<int>(mimg->m);
    // The number of coordinate features: none for a scale of 0 or below, 2 for a single plane, 3
    // otherwise. A flat image of 3 bands with a positive scale has 5 features per sample.
    const int k = coord_scale > 0.0f ? (mimg->zsize > 1 ? 3 : 2) : 0;
    const BandVoxels src = bandVoxels(mimg);
    DataSetPtr Z;
    if (label_img == nullptr) {
        NewDataSet out(static_cast<std::int64_t>(mimg->n), m + k, NewDataSet::kWritten, fn);
        const int xs = mimg->xsize, ys = mimg->ysize;
        const long rows = static_cast<long>(ys) * mimg->zsize;
        const int nt = threadsFor(static_cast<long long>(mimg->n) * (m + k + NewDataSet::kRecordWork));
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
        // Looping over rows gives y and z once per row and x by counting, which spares the
        // divisions of coordsOf for each voxel. Different rows cover different ranges of p, so
        // threads do not share records.
        for (long r = 0; r < rows; r++) {
            const vekVoxel row{0, static_cast<int>(r % ys), static_cast<int>(r / ys), 0};
            const long base = r * xs;
            for (int x = 0; x < xs; x++) {
                const long p = base + x;
                vekSample &s = out.init(p);
                src.put(static_cast<int>(p), s.feat, 1);
                putCoords(s.feat, m, k, vekVoxel{x, row.y, row.z, 0}, coord_scale);
                s.id = static_cast<int>(p);
                s.status = VEK_TEST;
            }
        }
        Z.reset(out.release());
    } else {
        requireImage(label_img, fn, "Label Image");
        // Needed because label positions are used directly as positions in mimg. Equal voxel
        // counts would not be enough: 4 x 6 and 6 x 4 images number their voxels differently.
        if (label_img->xsize != mimg->xsize || label_img->ysize != mimg->ysize ||
            label_img->zsize != mimg->zsize) {
            vekError("Multiband Image and Label Image have different domains: (%d, %d, %d) != (%d, %d, %d",
                     fn, mimg->xsize, mimg->ysize, mimg->zsize, label_img->xsize, label_img->ysize,
                     label_img->zsize);
        }
        const Labels labels = positiveLabels(label_img, fn);
        if (labels.n == 0) vekError("Empty label image", fn);
        // The number of distinct values decides, not the number of connected regions. A label
        // image with one label in several separate pieces therefore still yields a sample per
        // voxel.
        if (labels.n > 1) {
            Z.reset(labelMeans(mimg, label_img, labels, k, coord_scale, fn));
        } else {
            const int *label = label_img->val;
            const VoxelList list = selectVoxels(label_img->n, [&](int p) { return label[p] > 0; }, fn);
            NewDataSet out(list.n, m + k, NewDataSet::kWritten, fn);
            out.fill(list.n, m + k + 4, list.at(), [&](vekSample &s, int p) {
                src.put(p, s.feat, 1);
                putCoords(s.feat, m, k, coordsOf(p, mimg->xsize, mimg->ysize), coord_scale);
                s.id = p;
                s.status = VEK_TEST;
            });
            Z.reset(out.release());
        }
    }
    return Z.release();
}

vekDataSet *vek::detail::mimageSeedsToDataSet(const vekMImage *mimg, const vekLabeledSet *seeds) {
    constexpr const char *fn = "vekMImageSeedsToDataSet";
    requireMImage(mimg, fn);
    return seedsToDataSet(bandVoxels(mimg), seeds, static_cast<long>(mimg->n), fn);
}

// Stores the pointer itself, without a copy, so the data set refers to the caller's own image from
// here on. It does not look at reference data already present, which should therefore be unset.
void vek::detail::adoptRefData(vekDataSet *Z, vekMImage *mimg) noexcept {
    Z->ref_data = mimg;
    Z->ref_data_type = VEK_REF_DATA_MIMAGE;
}

extern "C" {

/* ---- Integer images ---- */

vekDataSet *vekImageToDataSet(const vekImage *img) {
    constexpr const char *fn = "vekImageToDataSet";
    requireImage(img, fn);
    // withVoxels calls the lambda with a source suited to the image, and bands() of that source
    // fixes the number of features. The loop body is thus written once for the different voxel
    // kinds.
    return withVoxels(img, [&](const auto &src) {
        NewDataSet out(img->n, src.bands(), NewDataSet::kWritten, fn);
        out.fill(img->n, 4, sameVoxel, [&](vekSample &s, int p) {
            src.put(p, s.feat, 1);
            s.id = p;
            s.status = VEK_TEST;
        });
        vekCopyRefData(out.get(), img, VEK_REF_DATA_IMAGE);
        return out.release();
    });
}

vekDataSet *vekImageBoundingBoxToDataSet(const vekImage *img, vekBoundingBox bb) {
    constexpr const char *fn = "vekImageBoundingBoxToDataSet";
    requireImage(img, fn);
    const BoxWalk walk(checkedBox(bb, img->xsize, img->ysize, img->zsize, true, fn), img->xsize, img->ysize);
    return withVoxels(img, [&](const auto &src) {
        NewDataSet out(walk.count(), src.bands(), NewDataSet::kWritten, fn);
        walk.forEach(true, 4, [&](long k, int p) {
            // k counts within the box while the id refers to the whole image: in an image 100
            // voxels wide, a flat box beginning at (10, 5) has sample 0 with id 510.
            vekSample &s = out.init(k);
            src.put(p, s.feat, 1);
            s.id = p;
            s.status = VEK_TEST;
        });
        vekCopyRefData(out.get(), img, VEK_REF_DATA_IMAGE);
        return out.release();
    });
}

vekDataSet *vekImageRegionToDataSet(const vekImage *img, const vekImage *region) {
    constexpr const char *fn = "vekImageRegionToDataSet";
    requireImage(img, fn);
    requireImage(region, fn, "Region");
    vekVerifyImageDomains(img, region, fn);
    // The test is for non-zero, so negative region values select voxels too. The samples come out
    // in raster order.
    const VoxelList list = selectVoxels(img->n, [&](int p) { return region->val[p] != 0; }, fn);
    return withVoxels(img, [&](const auto &src) {
        NewDataSet out(list.n, src.bands(), NewDataSet::kWritten, fn);
        out.fill(list.n, 4, list.at(), [&](vekSample &s, int p) {
            src.put(p, s.feat, 1);
            s.id = p;
            s.status = kSeedStatus;
        });
        vekCopyRefData(out.get(), img, VEK_REF_DATA_IMAGE);
        return out.release();
    });
}

// The features are the coordinates themselves, unscaled, and the label values serve only to tell
// object from background. An image with one plane gives 2 features, one with more planes 3.
vekDataSet *vekObjectToDataSet(const vekImage *label_img) {
    constexpr const char *fn = "vekObjectToDataSet";
    requireImage(label_img, fn, "Label Image");
    const VoxelList list = selectVoxels(label_img->n, [&](int p) { return label_img->val[p] != 0; }, fn);
    const bool is3D = label_img->zsize >= 2;
    NewDataSet out(list.n, is3D ? 3 : 2, NewDataSet::kWritten, fn);
    out.fill(list.n, 4, list.at(), [&](vekSample &s, int p) {
        putCoords(s.feat, 0, is3D ? 3 : 2, coordsOf(p, label_img->xsize, label_img->ysize), 1.0f);
        s.id = p;
    });
    vekCopyRefData(out.get(), label_img, VEK_REF_DATA_IMAGE);
    return out.release();
}

vekDataSet *vekImageForestToDataSet(const vekImageForest *fst, const vekAdjRel *A) {
    constexpr const char *fn = "vekImageForestToDataSet";
    requireImageForest(fst, fn);
    requireAdjRel(A, fn);
    const vekImage *pred = fst->pred;
    // A predecessor of -1 marks a root, and each root becomes one sample, in raster order.
    const VoxelList roots = selectVoxels(pred->n, [&](int p) { return pred->val[p] == -1; }, fn);
    NewDataSet out(roots.n, A->n, NewDataSet::kZeroed, fn);
    const Neighborhood nb = neighborhoodOf(A, pred, fn, Origin::kVisit);
    const int *val = fst->img->val, *label = fst->label->val;
    out.fill(roots.n, A->n + 1, roots.at(), [&](vekSample &s, int r) {
        // The id is the label of the root and not its voxel number, so it cannot be used to find a
        // position in the image.
        s.id = label[r];
        nb.forEach(r, [&](int q, int k) { s.feat[k] = static_cast<float>(val[q]); });
    });
    return out.release();
}

vekDataSet *vekImageSeedsToDataSet(const vekImage *img, const vekLabeledSet *seeds) {
    constexpr const char *fn = "vekImageSeedsToDataSet";
    requireImage(img, fn);
    DataSetPtr Z(withVoxels(img, [&](const auto &src) { return seedsToDataSet(src, seeds, img->n, fn); }));
    vekCopyRefData(Z.get(), img, VEK_REF_DATA_IMAGE);
    return Z.release();
}

vekDataSet *vekImageToDataSetByAdjacencyFeats(const vekImage *img, const vekImage *label_img,
                                              const vekAdjRel *A) {
    constexpr const char *fn = "vekImageToDataSetByAdjacencyFeats";
    requireImage(img, fn);
    if (A != nullptr) requireAdjRel(A, fn);
    if (label_img != nullptr) {
        requireImage(label_img, fn, "Label Image");
        vekVerifyImages(img, label_img, fn);
    }
    const ChosenRelation rel = relationFor(img, A);
    const int n = rel.A->n;
    const Neighborhood nb = neighborhoodOf(rel.A, img, fn, Origin::kVisit);
    return withVoxels(img, [&](const auto &src) {
        // One feature per band and displacement, displacements outside the image included. The
        // fixed length keeps a feature's meaning the same at the border, where the missing
        // neighbours are zeros.
        const int nf = src.bands() * n;
        if (label_img == nullptr) {
            NewDataSet out(img->n, nf, NewDataSet::kZeroed, fn);
            nb.forEachVoxel(true, [&](int p, const auto &around) {
                vekSample &s = out.init(p);
                s.id = p;
                gatherNeighbours(src, around, s.feat, n);
            });
            vekCopyRefData(out.get(), img, VEK_REF_DATA_IMAGE);
            return out.release();
        }
        const int *label = label_img->val;
        const VoxelList list = selectVoxels(img->n, [&](int p) { return label[p] != 0; }, fn);
        NewDataSet out(list.n, nf, NewDataSet::kZeroed, fn);
        out.fill(list.n, n + 1, list.at(), [&](vekSample &s, int p) {
            s.id = p;
            s.truelabel = label[p];
            nb.around(p, [&](const auto &around) { gatherNeighbours(src, around, s.feat, n); });
        });
        // Counts the distinct positive labels, while truelabel keeps the image's value as it is.
        // Labels 2 and 9 therefore give nclasses 2 but true labels 2 and 9.
        out.get()->nclasses = positiveLabels(label_img, fn).n;
        vekCopyRefData(out.get(), img, VEK_REF_DATA_IMAGE);
        return out.release();
    });
}

vekDataSet *vekImageROIToDataSetByAdjacencyFeats(const vekImage *img, const vekImage *mask, const vekAdjRel *A,
                                                 vekBoundingBox bb) {
    constexpr const char *fn = "vekImageROIToDataSetByAdjacencyFeats";
    requireImage(img, fn);
    requireImage(mask, fn, "Mask");
    if (A != nullptr) requireAdjRel(A, fn);
    vekVerifyImageDomains(img, mask, fn);
    // The box must lie entirely inside the image here; an end beyond it is an error and not
    // clipped.
    const BoxWalk walk(checkedBox(bb, img->xsize, img->ysize, img->zsize, false, fn), img->xsize, img->ysize);
    const ChosenRelation rel = relationFor(img, A);
    const int n = rel.A->n;
    const Neighborhood nb = neighborhoodOf(rel.A, img, fn, Origin::kVisit);
    return withVoxels(img, [&](const auto &src) {
        NewDataSet out(walk.count(), src.bands() * n, NewDataSet::kZeroed, fn);
        walk.forEach(true, n + 1, [&](long k, int p) {
            vekSample &s = out.init(k);
            s.id = p;
            // The box alone fixes the number of samples. A voxel outside the mask keeps its place,
            // with its id and a row of zeros, so that sample k remains position k of the box.
            if (mask->val[p] != 0)
                nb.around(p, [&](const auto &around) { gatherNeighbours(src, around, s.feat, n); });
        });
        vekCopyRefData(out.get(), img, VEK_REF_DATA_IMAGE);
        return out.release();
    });
}

void vekExtractGrayAdjacencyFeats(const vekImage *img, int p, const vekAdjRel *A, vekSample *sample) {
    extractAdjacencyFeats(img, p, A, sample, false, "vekExtractGrayAdjacencyFeats");
}

void vekExtractColorAdjacencyFeats(const vekImage *img, int p, const vekAdjRel *A, vekSample *sample) {
    extractAdjacencyFeats(img, p, A, sample, true, "vekExtractColorAdjacencyFeats");
}

vekDataSet *vekBoundingBoxArrayToDataSet(const vekImage *img, const vekBoundingBoxArray *bb_ary, int n_feats) {
    constexpr const char *fn = "vekBoundingBoxArrayToDataSet";
    requireImage(img, fn);
    requireRecord(bb_ary, fn, "Bounding Box Array");
    const int nboxes = sampleCount(bb_ary->n, fn);
    // The boxes clipped to the image, end excluded; an empty extent writes nothing.
    Buffer<vekBoundingBox> box(allocUninitializedArray<vekBoundingBox>(static_cast<std::size_t>(nboxes), fn));
    for (int i = 0; i < nboxes; i++) {
        vekBoundingBox b = bb_ary->val[i];
        b.begin = vekVoxel{std::max(b.begin.x, 0), std::max(b.begin.y, 0), std::max(b.begin.z, 0), 0};
        // With xsize 100, a box from 90 to 120 keeps 10 columns. One starting at 130 would end at
        // 100, before its beginning, so the end is raised to 130 and the extent becomes 0, not
        // negative.
        b.end = vekVoxel{std::max(std::min(b.end.x, img->xsize), b.begin.x),
                         std::max(std::min(b.end.y, img->ysize), b.begin.y),
                         std::max(std::min(b.end.z, img->zsize), b.begin.z), 0};
        const std::int64_t voxels =
            std::int64_t{b.end.x - b.begin.x} * (b.end.y - b.begin.y) * std::int64_t{b.end.z - b.begin.z};
        // Checked for all boxes before the parallel loop, which appends to a row of n_feats
        // entries without a test of its own.
        if (voxels > n_feats)
            vekError("Box %d holds %lld voxels of the image, more than the %d features", fn, i,
                     static_cast<long long>(voxels), n_feats);
        box[i] = b;
    }
    DataSetPtr Z(vekCreateDataSet(nboxes, n_feats));
    vekSample *sample = Z->sample;
    const int *val = img->val;
    const int xs = img->xsize;
    const long plane = static_cast<long>(img->xsize) * img->ysize;
    const int nt = threadsFor(static_cast<long long>(nboxes) * std::max(n_feats, 1));
#pragma omp parallel for schedule(dynamic, 16) num_threads(nt) if (nt > 1)
    for (int i = 0; i < nboxes; i++) {
        const vekBoundingBox b = box[i];
        float *f = sample[i].feat;
        long e = 0;
        // x is the outermost loop and z the innermost, unlike the raster order used elsewhere. A
        // flat box of 2 columns and 3 rows stores its first column in entries 0 to 2 and its
        // second in 3 to 5. Changing the order would change the meaning of the features.
        for (int x = b.begin.x; x < b.end.x; x++) {
            for (int y = b.begin.y; y < b.end.y; y++) {
                for (int z = b.begin.z; z < b.end.z; z++)
                    f[e++] = static_cast<float>(val[x + y * xs + z * plane]);
            }
        }
    }
    return Z.release();
}

vekDataSet *vekImageBorderDataSet(const vekDataSet *Z, int size, int nsamples) {
    constexpr const char *fn = "vekBorderFromImageDataSet";
    requireDataSet(Z, fn);
    if (Z->ref_data == nullptr) vekError("This is not an image dataset", fn);
    int xs = 0, ys = 0, zs = 0;
    switch (Z->ref_data_type) {
    case VEK_REF_DATA_IMAGE: {
        const auto *img = static_cast<const vekImage *>(Z->ref_data);
        xs = img->xsize, ys = img->ysize, zs = img->zsize;
        break;
    }
    case VEK_REF_DATA_FIMAGE: {
        const auto *img = static_cast<const vekFImage *>(Z->ref_data);
        xs = img->xsize, ys = img->ysize, zs = img->zsize;
        break;
    }
    case VEK_REF_DATA_MIMAGE: {
        const auto *img = static_cast<const vekMImage *>(Z->ref_data);
        xs = img->xsize, ys = img->ysize, zs = img->zsize;
        break;
    }
    default:
        vekError("This is not an image dataset", fn);
    }
    requireFeatures(Z, fn);
    const long nvoxels = static_cast<long>(xs) * ys * zs;
    Buffer<int> candidate(allocUninitializedArray<int>(static_cast<std::size_t>(Z->nsamples), fn));
    int c = 0;
    for (int i = 0; i < Z->nsamples; i++) {
        const int id = Z->sample[i].id;
        if (id < 0 || id >= nvoxels)
            vekError("Sample %d has id %d, which is not a voxel of the reference image", fn, i, id);
        const vekVoxel u = coordsOf(id, xs, ys);
        // The number of steps to the nearest image side: x = 2 in a width of 10 is 2 from the left
        // and 7 from the right. A size of 1 selects the outermost layer, where d is 0. In a flat
        // image z is ignored, since it would put each voxel at distance 0.
        int d = std::min({u.x, u.y, xs - 1 - u.x, ys - 1 - u.y});
        if (zs > 1) d = std::min({d, u.z, zs - 1 - u.z});
        if (d < size) candidate[c++] = i;
    }
    // The request is cut to the number of candidates, which ensures that each draw below still
    // finds at least one left.
    if (c < nsamples) {
        vekWarning("Adjusting number of samples", fn);
        nsamples = c;
    }
    DataSetPtr B(vekCreateDataSet(nsamples, Z->nfeats));
    for (int j = 0; j < nsamples; j++) {
        const int r = vekRandomInteger(0, c - 1);
        const vekSample &s = Z->sample[candidate[r]];
        if (Z->nfeats > 0)
            std::memcpy(B->sample[j].feat, s.feat, sizeof(float) * static_cast<std::size_t>(Z->nfeats));
        B->sample[j].id = s.id;
        // The last candidate takes the place of the drawn one and the range shrinks, so no
        // candidate is drawn twice. With 5 left and r = 1, entry 4 moves to entry 1 and the next
        // draw is among 4.
        candidate[r] = candidate[--c];
    }
    vekCopyRefData(B.get(), Z->ref_data, Z->ref_data_type);
    return B.release();
}

/* ---- Multiband images ---- */

vekDataSet *vekMImageToDataSet(const vekMImage *mimg, const vekImage *label_img, float coord_scale) {
    DataSetPtr Z(mimageToDataSet(mimg, label_img, coord_scale));
    vekCopyRefData(Z.get(), mimg, VEK_REF_DATA_MIMAGE);
    return Z.release();
}

vekDataSet *vekMImageToDataSetUsingAdjacency(const vekMImage *mimg, const vekAdjRel *A) {
    constexpr const char *fn = "vekMImageToDataSetUsingAdjacency";
    requireMImage(mimg, fn);
    requireAdjRel(A, fn);
    const BandVoxels src = bandVoxels(mimg);
    const int n = A->n;
    // Bands times displacements is formed in 64 bits and checked before it is used as an int.
    const int nf = sampleCount(std::int64_t{src.bands()} * n, fn);
    NewDataSet out(static_cast<std::int64_t>(mimg->n), nf, NewDataSet::kZeroed, fn);
    const Neighborhood nb = neighborhoodOf(A, mimg, fn, Origin::kVisit);
    nb.forEachVoxel(true, [&](int p, const auto &around) {
        vekSample &s = out.init(p);
        s.id = p;
        s.status = VEK_TEST;
        gatherNeighbours(src, around, s.feat, n);
    });
    vekCopyRefData(out.get(), mimg, VEK_REF_DATA_MIMAGE);
    return out.release();
}

vekDataSet *vekMImageToDataSetInRegion(const vekMImage *mimg, const vekImage *mask) {
    constexpr const char *fn = "vekMImageToDataSetInRegion";
    requireMImage(mimg, fn);
    requireImage(mask, fn, "Mask");
    if (mask->xsize != mimg->xsize || mask->ysize != mimg->ysize || mask->zsize != mimg->zsize) {
        vekError("Multiband Image and Mask have different domains: (%d, %d, %d) != (%d, %d, %d)", fn,
                 mimg->xsize, mimg->ysize, mimg->zsize, mask->xsize, mask->ysize, mask->zsize);
    }
    const BandVoxels src = bandVoxels(mimg);
    const VoxelList list = selectVoxels(mask->n, [&](int p) { return mask->val[p] != 0; }, fn);
    NewDataSet out(list.n, src.bands(), NewDataSet::kWritten, fn);
    out.fill(list.n, src.bands() + 4, list.at(), [&](vekSample &s, int p) {
        src.put(p, s.feat, 1);
        s.id = p;
        s.status = VEK_TEST;
    });
    vekCopyRefData(out.get(), mimg, VEK_REF_DATA_MIMAGE);
    return out.release();
}

vekDataSet *vekMImageSeedsToDataSet(const vekMImage *mimg, const vekLabeledSet *seeds) {
    DataSetPtr Z(mimageSeedsToDataSet(mimg, seeds));
    vekCopyRefData(Z.get(), mimg, VEK_REF_DATA_MIMAGE);
    return Z.release();
}

vekDataSet *vekMImageBoundingBoxToDataSet(const vekDataSet *Z, bool copy_feats, vekBoundingBox bb) {
    constexpr const char *fn = "vekMImageBoundingBoxToDataSet";
    const vekMImage *mimg = boxSource(Z, fn);
    const BoxWalk walk(checkedBox(bb, mimg->xsize, mimg->ysize, mimg->zsize, true, fn), mimg->xsize,
                       mimg->ysize);
    // Features and records are copied from Z, not read again from the image, so earlier changes to
    // the features of Z carry over into the box.
    vekDataSet *out = allocBox(Z, walk, copy_feats, fn);
    fillBox(Z, out, walk, copy_feats, true);
    return out;
}

int vekMImageTilesToDataSetArray(const vekDataSet *Z, int ntiles, vekDataSet ***Zs, bool copy_feats) {
    constexpr const char *fn = "vekMImageTilesToDataSetArray";
    if (ntiles <= 0) vekError("Number of tiles %d <= 0", fn, ntiles);
    requireArg(Zs, "Data set array", fn);
    const vekMImage *mimg = boxSource(Z, fn);
    int tx = 1, ty = 1, tz = 1;
    // ntiles is turned into a maximum tile size: 1000000 voxels for 3 tiles allow 333333 voxels
    // each. The lower bound of 1 covers requests for more tiles than there are voxels.
    const auto most = static_cast<unsigned long>(
        std::max(1.0, std::trunc(static_cast<double>(mimg->n) / static_cast<double>(ntiles))));
    vekNumberOfEquallyDimensionedTilesWithGivenMaximumSize(mimg->xsize, mimg->ysize, mimg->zsize, most, &tx,
                                                           &ty, &tz);
    const Owned<vekImageTiles, vekDestroyImageTiles> tiles(
        vekMImageTilesByEquallyDividingAxes(mimg, tx, ty, tz));
    // The number of tiles made, which need not equal the ntiles asked for. It is the function's
    // return value, and callers must use it as the length of the array.
    const int count = tiles->ntiles;
    // Every tile's records are made before the parallel fill, where nothing may fail.
    vek::detail::DataSetArrayGuard made{vekCreateDataSetArray(count), count, copy_feats};
    Buffer<vekBoundingBox> box(allocUninitializedArray<vekBoundingBox>(static_cast<std::size_t>(count), fn));
    for (int t = 0; t < count; t++) {
        // Tiles are stored relative to the tiled box, here the whole domain.
        vekBoundingBox b = tiles->tile_coords[t];
        const vekVoxel o = tiles->bb.begin;
        b.begin = vekVoxel{b.begin.x + o.x, b.begin.y + o.y, b.begin.z + o.z, 0};
        b.end = vekVoxel{b.end.x + o.x, b.end.y + o.y, b.end.z + o.z, 0};
        box[t] = checkedBox(b, mimg->xsize, mimg->ysize, mimg->zsize, false, fn);
        made.array[t] = allocBox(Z, BoxWalk(box[t], mimg->xsize, mimg->ysize), copy_feats, fn);
    }
    const int nt = threadsFor(static_cast<long long>(mimg->n) * (copy_feats ? Z->nfeats + 8 : 8));
#pragma omp parallel for schedule(dynamic, 1) num_threads(std::min(nt, count)) if (nt > 1 && count > 1)
    // Threads take whole tiles, and each tile is filled sequentially, so no second team is started
    // inside this one.
    for (int t = 0; t < count; t++) {
        fillBox(Z, made.array[t], BoxWalk(box[t], mimg->xsize, mimg->ysize), copy_feats, false);
    }
    *Zs = made.array;
    // Ownership has passed to the caller through Zs. Clearing the guard's pointer keeps it from
    // destroying the array on return.
    made.array = nullptr;
    return count;
}

vekDataSet *vekMImageToEdgesDataSet(const vekMImage *mimg, const vekAdjRel *A) {
    constexpr const char *fn = "vekMImageToEdgesDataSet";
    requireMImage(mimg, fn);
    requireAdjRel(A, fn);
    const int k = std::max(A->n - 1, 0), m = static_cast<int>(mimg->m);
    const long long pairs = static_cast<long long>(k) * static_cast<long long>(mimg->n);
    std::fprintf(stderr, "edges: %ld, pixelsize: %ld\n", static_cast<long>(pairs), static_cast<long>(m));
    NewDataSet out(pairs, m, NewDataSet::kWritten, fn);
    float *const *row = mimg->val;
    const Neighborhood nb = neighborhoodOf(A, mimg, fn);
    nb.forEachVoxel(true, [&](int p, const auto &around) {
        forEachPair(p, k, around, [&](int i, int q) {
            // With k = 4, voxel 10 owns samples 40 to 43. The fixed block per voxel lets threads
            // write without coordination and lets a reader recover voxel and displacement from the
            // index. vekEdgesDataSetToFImage uses the same formula.
            const long index = static_cast<long>(p) * k + i - 1;
            vekSample &s = out.init(index);
            s.id = static_cast<int>(index);
            edgeFeatures(row[p], row[q], s.feat, m);
        });
    });
    return out.release();
}

vekDataSet *vekMImageToLabeledEdgesDataSet(const vekMImage *mimg, const vekImage *label_img,
                                           const vekImage *gt_img, const vekAdjRel *A) {
    constexpr const char *fn = "vekMImageToLabeledEdgesDataSet";
    requireMImage(mimg, fn);
    requireImage(label_img, fn, "Label Image");
    requireImage(gt_img, fn, "Ground Truth Image");
    requireAdjRel(A, fn);
    vekVerifyImageDomains(label_img, gt_img, fn);
    if (label_img->xsize != mimg->xsize || label_img->ysize != mimg->ysize || label_img->zsize != mimg->zsize) {
        vekError("Multiband Image and Label Image have different domains: (%d, %d, %d) != (%d, %d, %d", fn,
                 mimg->xsize, mimg->ysize, mimg->zsize, label_img->xsize, label_img->ysize, label_img->zsize);
    }
    const int k = std::max(A->n - 1, 0), m = static_cast<int>(mimg->m);
    const long long pairs = static_cast<long long>(k) * static_cast<long long>(mimg->n);
    std::fprintf(stderr, "edges: %ld, pixelsize: %ld\n", static_cast<long>(pairs), static_cast<long>(m));
    DataSetPtr Z(vekCreateDataSet(sampleCount(pairs, fn), m));
    float *const *row = mimg->val;
    const int *label = label_img->val, *gt = gt_img->val;
    const Neighborhood nb = neighborhoodOf(A, mimg, fn);
    int kept = 0;
    // In order, on the calling thread: the kept pairs take the next samples.
    nb.forEachVoxel(false, [&](int p, const auto &around) {
        forEachPair(p, k, around, [&](int, int q) {
            const bool sameLabel = label[p] == label[q], sameGt = gt[p] == gt[q];
            // Pairs on which the two images disagree, one joining the voxels and the other
            // separating them, are dropped. Of the rest, true label 1 means the same region in
            // both images and 2 means different regions. A neighbour outside the domain is
            // replaced by p itself, so it counts as class 1.
            if (sameLabel != sameGt) return;
            vekSample &s = Z->sample[kept];
            s.truelabel = sameLabel ? 1 : 2;
            s.id = kept;
            edgeFeatures(row[p], row[q], s.feat, m);
            kept++;
        });
    });
    // The data set was allocated for all pairs. Lowering nsamples exposes just the kept ones at
    // the front, whose ids equal their index.
    Z->nsamples = kept;
    Z->nclasses = 2;
    return Z.release();
}

void vekExtractSamplesOfMImages(const vekMImage *mimg, int label, const vekAdjRel *A, int stride, FILE **fp) {
    constexpr const char *fn = "vekExtractSamplesOfMImages";
    requireMImage(mimg, fn);
    requireAdjRel(A, fn);
    requireArg(fp, "File array", fn);
    if (stride < 1) vekError("Invalid stride %d: it must be at least 1", fn, stride);
    // Positions per axis: c = ceil((size - 2 b) / stride), none when the margins leave no room.
    int bx = 0, by = 0, bz = 0;
    vekMaxAdjShifts(A, &bx, &by, &bz);
    const auto positions = [&](int size, int b) {
        const long room = static_cast<long>(size) - 2L * b;
        // Size 10 with margin 1 and stride 3 leaves room 8 and gives (8 + 2) / 3 = 3 positions, at
        // 1, 4 and 7. The margins keep all displaced voxels inside the image, so the gathering
        // loop needs no domain test.
        return room > 0 ? (room + stride - 1) / stride : 0L;
    };
    const long cx = positions(mimg->xsize, bx), cy = positions(mimg->ysize, by), cz = positions(mimg->zsize, bz);
    const long total = cx * cy * cz;
    // fp must hold one stream per position. They are all tested before the first write, so a
    // missing one stops the call before any file has received a record.
    for (long i = 0; i < total; i++) {
        if (fp[i] == nullptr) vekError("File %ld of the %ld files is NULL", fn, i, total);
    }
    // The offsets need an image at least as large as the relation's box: with no position, no record.
    if (total == 0) return;
    const Owned<vekFastAdjRel, vekDestroyFastAdjRel> F(vekCreateFastAdjRel(A, mimg->tby, mimg->tbz));
    const int n = A->n, m = static_cast<int>(mimg->m);
    const int nf = sampleCount(std::int64_t{n} * m, fn);
    const long rows = cy * cz;
    // The records are written one at a time, and gathering a row costs about what writing it does:
    // a second worker keeps the writer busy, and more would only wait for their turns, which a
    // worker that the scheduler has set aside holds up for all. The records of a 1024 x 1024
    // image of 3 bands with 29 offsets (360 MB) took 155 to 166 ms on one thread, 86 to 88 ms on
    // two, 86 to 99 ms on four and 99 to 1083 ms on eight, on 8 cores with other work on them.
    constexpr int kRecordWorkers = 2;
    const int nt = std::min(threadsFor(total * nf), kRecordWorkers);
    // A row of records per worker: the row's records gathered, then written.
    const std::size_t rowValues = static_cast<std::size_t>(cx) * static_cast<std::size_t>(nf);
    Buffer<float> scratch(allocArray<float>(static_cast<std::size_t>(nt) * rowValues, fn));
    int failure = 0; // errno of the first record that could not be written
    // The workers gather rows side by side, and write them one at a time in row order: each
    // stream gets its records whole and in position order, whatever the team. The turns are the
    // team's own (an ordered loop): no lock of the process is held while the caller's streams are
    // written, and a child forked meanwhile meets none.
#pragma omp parallel for ordered schedule(static, 1) num_threads(nt) if (nt > 1)
    for (long r = 0; r < rows; r++) {
        // Thread numbers are below nt, the number of parts in scratch, so each worker has a buffer
        // of its own. It can be reused for the next row, because the ordered part has written its
        // records by the end of the iteration.
        float *records = scratch.get() + static_cast<std::size_t>(omp_get_thread_num()) * rowValues;
        const long ky = r % cy, kz = r / cy;
        const int y = F->by + static_cast<int>(ky) * stride, z = F->bz + static_cast<int>(kz) * stride;
        for (long kx = 0; kx < cx; kx++) {
            float *record = records + static_cast<std::size_t>(kx) * static_cast<std::size_t>(nf);
            const int p = F->bx + static_cast<int>(kx) * stride + mimg->tby[y] + mimg->tbz[z];
            for (int i = 0; i < n; i++) {
                const float *v = mimg->val[p + F->dq[i]];
                // Values are grouped by band, as in gatherNeighbours: with n = 5, band 2 of
                // displacement 3 goes to entry 13.
                for (int b = 0; b < m; b++) record[static_cast<long>(b) * n + i] = v[b];
            }
        }
#pragma omp ordered
        for (long kx = 0; kx < cx; kx++) {
            const long index = kx + cx * ky + cx * cy * kz;
            const float *record = records + static_cast<std::size_t>(kx) * static_cast<std::size_t>(nf);
            // The record is written before failure is tested, so later streams still get theirs
            // after one has failed. Being in the ordered part, the assignment cannot race, and the
            // first failure in position order is the one kept. EIO stands in when errno gives no
            // reason. The error is raised after the loop, outside the threads.
            if (!writeFeatureRecord(record, nf, label, fp[index]) && failure == 0) failure = errno != 0 ? errno : EIO;
        }
    }
    if (failure != 0) vekError("Writing Error: feats->val: %s", fn, systemReason(failure));
}

/* ---- Kernel banks and matrices ---- */

vekDataSet *vekMMKernelToDataSet(const vekMMKernel *K) {
    constexpr const char *fn = "vekMMKernelToDataSet";
    requireMMKernel(K, fn);
    const int n = K->A->n;
    DataSetPtr Z(vekCreateDataSet(K->nkernels, sampleCount(std::int64_t{n} * K->nbands, fn)));
    for (int i = 0; i < K->nkernels; i++) {
        float *f = Z->sample[i].feat;
        for (int b = 0; b < K->nbands; b++) {
            // Each kernel becomes one sample, its bands laid end to end with n weights each.
            // vekDataSetToMMKernel reads the same layout back.
            if (n > 0)
                std::memcpy(f + static_cast<long>(b) * n, K->weight[i][b].val,
                            sizeof(float) * static_cast<std::size_t>(n));
        }
        Z->sample[i].id = i;
    }
    vekSetStatus(Z.get(), VEK_TRAIN);
    vekCopyRefData(Z.get(), K, VEK_REF_DATA_MMKERNEL);
    return Z.release();
}

vekDataSet *vekFeatureMatrixToDataSet(const vekMatrix *M) {
    constexpr const char *fn = "vekFeatureMatrixToDataSet";
    requireMatrix(M, fn);
    DataSetPtr Z(vekCreateDataSet(M->nrows, M->ncols));
    for (int r = 0; r < M->nrows; r++) {
        if (M->ncols > 0)
            std::memcpy(Z->sample[r].feat, M->val + M->tbrow[r],
                        sizeof(float) * static_cast<std::size_t>(M->ncols));
    }
    return Z.release();
}

/* ---- True labels onto data sets ---- */

void vekImageGTToDataSet(const vekImage *gt_img, vekDataSet *Z) {
    constexpr const char *fn = "vekGTToDataset";
    requireImage(gt_img, fn, "Ground Truth Image");
    requireDataSet(Z, fn);
    // Sample p receives the label of voxel p, with no look at the sample's id. The counts must
    // match for that, and the samples must be in raster order.
    if (Z->nsamples != gt_img->n) {
        char msg[200];
        std::snprintf(msg, sizeof msg,
                      "Number of samples (%d) in dataset and voxels (%d) in GT image are different\n\n",
                      Z->nsamples, gt_img->n);
        vekError("%s", fn, msg);
    }
    // Each distinct value's first voxel: the first voxels of the runs along the rows, sorted by value
    // (stably, so that the voxels of one value stay in raster order), keep the first of each value.
    // A value's number is the rank of its first voxel; the voxels then find their value by a search.
    const int n = gt_img->n;
    const int *val = gt_img->val;
    Buffer<int> first(allocUninitializedArray<int>(static_cast<std::size_t>(n), fn));
    int runs = 0;
    for (int p = 0; p < n; p++) {
        // Values 7 7 3 3 7 0 give the run starts 0, 2, 4, 5. Sorted by value and reduced to one
        // start per value, they become 5, 2, 0, for the values 0, 3 and 7.
        if (p == 0 || val[p] != val[p - 1]) first[runs++] = p;
    }
    std::stable_sort(first.get(), first.get() + runs, [&](int a, int b) { return val[a] < val[b]; });
    int count = 0;
    for (int i = 0; i < runs; i++) {
        // Compacts in place: count never exceeds i, so no entry is overwritten before it has been
        // read. The stable sort put the earliest voxel of each value first, and that is the one
        // kept.
        if (count == 0 || val[first[i]] != val[first[count - 1]]) first[count++] = first[i];
    }
    Buffer<int> value(allocUninitializedArray<int>(static_cast<std::size_t>(count), fn));
    Buffer<int> order(allocUninitializedArray<int>(static_cast<std::size_t>(count), fn));
    Buffer<int> number(allocUninitializedArray<int>(static_cast<std::size_t>(count), fn));
    for (int i = 0; i < count; i++) {
        value[i] = val[first[i]];
        order[i] = i;
    }
    std::sort(order.get(), order.get() + count, [&](int a, int b) { return first[a] < first[b]; });
    // Numbers follow first appearance, not size. In the example above, 7 appears first and gets 1,
    // 3 gets 2 and 0 gets 3, so background is a class like the others. number is indexed by the
    // position in value, which is what the search below returns.
    for (int r = 0; r < count; r++) number[order[r]] = r + 1;
    const int nt = threadsFor(static_cast<long long>(n) * 4);
#pragma omp parallel num_threads(nt) if (nt > 1)
    {
        // One cache per thread, so neighbouring voxels of equal value share a search. Numbers
        // start at 1, which makes -1 a marker for an empty cache whatever values the image holds.
        int lastValue = 0, lastNumber = -1;
#pragma omp for schedule(static)
        for (int p = 0; p < n; p++) {
            if (lastNumber < 0 || val[p] != lastValue) {
                lastValue = val[p];
                lastNumber =
                    number[std::lower_bound(value.get(), value.get() + count, lastValue) - value.get()];
            }
            Z->sample[p].truelabel = lastNumber;
        }
    }
    Z->nclasses = count;
}

void vekAttachBinaryLabelImageToDataSet(vekDataSet *Z, const vekImage *label_img) {
    constexpr const char *fn = "vekAttachBinaryLabelImageToDataSet";
    requireDataSet(Z, fn);
    requireImage(label_img, fn, "Label Image");
    if (Z->ref_data_type != VEK_REF_DATA_IMAGE && Z->ref_data_type != VEK_REF_DATA_FIMAGE &&
        Z->ref_data_type != VEK_REF_DATA_MIMAGE)
        vekError("The provided dataset's ref_data_type must be an image", fn);
    // A separate pass before any label is written: a bad id then stops the call with the true
    // labels of Z unchanged, and the assignment loop can index the image without a test.
    for (int i = 0; i < Z->nsamples; i++) {
        const int id = Z->sample[i].id;
        if (id < 0 || id >= label_img->n)
            vekError("Sample %d has id %d, which is not a voxel of the label image (%d voxels)", fn, i, id,
                     label_img->n);
    }
    const WorkingImage w = binaryWorkingImage(label_img, fn);
    for (int i = 0; i < Z->nsamples; i++) Z->sample[i].truelabel = w.img->val[Z->sample[i].id];
    Z->nclasses = 2;
}

void vekSetTrainingSupervoxelsFromSeeds(vekDataSet *Z, const vekImage *label_img, const vekLabeledSet *seeds) {
    constexpr const char *fn = "vekSetTrainingSupervoxelsFromSeeds";
    requireDataSet(Z, fn);
    requireImage(label_img, fn, "Label Image");
    Z->nclasses = 0;
    int skipped = 0;
    for (const vekLabeledSet *q = seeds; q != nullptr; q = q->next) {
        // Region r of the label image belongs to sample r - 1, so a seed on region 4 labels sample
        // 3. A seed outside the image is given region 0 and is skipped in the same way as one on
        // background.
        const int region = q->elem >= 0 && q->elem < label_img->n ? label_img->val[q->elem] : 0;
        if (region < 1 || region > Z->nsamples) {
            skipped++;
            continue;
        }
        vekSample &s = Z->sample[region - 1];
        // When several seeds fall in one region, the last in the list decides its label. Samples
        // without a seed keep their true label and status from before, although nclasses was reset
        // and counts the labels of these seeds alone.
        s.truelabel = q->label;
        s.status = VEK_TRAIN;
        // The test keeps the addition from overflowing for the largest int.
        if (q->label < INT_MAX) Z->nclasses = std::max(Z->nclasses, q->label + 1);
    }
    if (skipped > 0) {
        vekWarning(
            "%d seeds lie outside the image or on a region without a sample (1..%d): they were skipped", fn,
            skipped, Z->nsamples);
    }
    // Recounts after the loop, because the status changes above went directly into the samples.
    vekUpdateNumbTrainSamples(Z);
}

} // extern "C"
