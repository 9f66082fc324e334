/*
 * Cuts slices out of 3D images, rearranges image axes and searches for the cut plane with the
 * brightest slice. Slicing turns a plane's normal into a rotation once, in frameOf, and
 * sampleSlice then maps each output pixel into the image. Axis changes are reduced to a base
 * offset and one signed stride per input axis, with a voxel-by-voxel path for other matrices. The
 * plane searches hand a problem record and a fitness function to a multi-scale optimizer; each
 * evaluation rewrites the record's plane, cuts a slice and returns the sum of its values.
 */
#include "vekReslice.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "core/detail/ctext.hpp"
#include "core/detail/fatal.hpp"
#include "core/detail/linalg.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/owned.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/planes.hpp"
#include "processing/detail/slice.hpp"
#include "vekDialog.h"
#include "vekLabelImage.h"
#include "vekMatrixOps.h"

namespace vek::detail {
namespace {

float entry(const vekMatrix *M, int r, int c) { return M->val[M->tbrow[r] + c]; }

// True when the upper-left 3 x 3 block holds exactly one +1 or -1 per row and column, zeros
// elsewhere, and the translation column is zero: then the map is a bijection of the voxels.
bool isSignedPermutation(const vekMatrix *M) {
    // The comparisons are exact: a rotation that leaves 1e-8 where a zero belongs is rejected, and
    // the caller then takes its slower path. Counting columns as well as rows rejects a matrix in
    // which two rows pick the same input axis.
    int rowCount[3] = {0, 0, 0}, colCount[3] = {0, 0, 0};
    for (int r = 0; r < 3; r++) {
        if (entry(M, r, 3) != 0.0f) return false;
        for (int c = 0; c < 3; c++) {
            const float e = entry(M, r, c);
            if (e == 1.0f || e == -1.0f) {
                rowCount[r]++;
                colCount[c]++;
            } else if (e != 0.0f) {
                return false;
            }
        }
    }
    for (int k = 0; k < 3; k++)
        if (rowCount[k] != 1 || colCount[k] != 1) return false;
    return true;
}

// Row r of M applied to (x, y, z, 1) in float and rounded half away from zero; false when the
// result is not an int.
bool transformCoord(const vekMatrix *M, int r, int x, int y, int z, int *out) {
    const float v = entry(M, r, 0) * static_cast<float>(x) + entry(M, r, 1) * static_cast<float>(y) +
                    entry(M, r, 2) * static_cast<float>(z) + entry(M, r, 3);
    // Adding half a unit away from zero and then truncating does the rounding: 2.5 becomes 3 and
    // -2.5 becomes -3.
    const double d = v < 0.0f ? static_cast<double>(v) - 0.5 : static_cast<double>(v) + 0.5;
    // The range is tested in double before the conversion, since converting an unrepresentable
    // value to int is undefined. A NaN fails the test too, and out is then left unwritten.
    if (!(d > -2147483648.0 && d < 2147483648.0)) return false;
    *out = static_cast<int>(d);
    return true;
}

// A template because one mapping has to serve the int values and the unsigned short chroma planes
// alike.
template <typename T>
void permutePlane(const T *in, const vekImage *img, T *out, const AxisMap &m) {
    scatterPermuted(in, img->xsize, img->ysize, img->zsize, out, m);
}

// The rotation of a slice and its sampling. The point of a pixel is computed as vekTransformPoint
// computes it, term by term, then moved to the plane's position.
struct SliceFrame {
    float r[3][4];
    vekPoint pos;
};

// Builds the rotation once per slice and copies it into a plain struct, so the pixel loop needs no
// matrix object and the matrix is freed on return.
SliceFrame frameOf(const vekPlane *plane) {
    const MatrixOwner R(vekRotationMatrixToAlignZWithVector(plane->normal));
    SliceFrame f{};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 4; j++) f.r[i][j] = entry(R.get(), i, j);
    f.pos = plane->pos;
    return f;
}

// Fills an xsize x ysize slice whose centre lies on the plane's position. sample runs only on
// points that inside accepts; other pixels become 0. Rows write to separate parts of out, so they
// can run in parallel.
template <typename T, typename Inside, typename Sample>
void sampleSlice(const SliceFrame &f, int xsize, int ysize, T *out, Inside inside, Sample sample) {
    // With xsize 4, u runs from -2 to 1 and column 2 falls on the centre; with xsize 5 it runs
    // from -2.5 to 1.5.
    const float hx = static_cast<float>(xsize) * 0.5f, hy = static_cast<float>(ysize) * 0.5f;
    // About 40 operations per pixel: the point, the rounding test and eight reads.
    const int nt = threadsFor(std::int64_t{xsize} * ysize * 40);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int i = 0; i < ysize; i++) {
        const float v = static_cast<float>(i) - hy;
        // The products with v are the row's; the sums keep vekTransformPoint's order (its term of
        // the third column, times 0, adds nothing to a finite sum).
        const float bx = f.r[0][1] * v, by = f.r[1][1] * v, bz = f.r[2][1] * v;
        // The offset is computed in 64 bits, because row times width can exceed int on large
        // slices.
        T *row = out + std::int64_t{i} * xsize;
        for (int j = 0; j < xsize; j++) {
            const float u = static_cast<float>(j) - hx;
            const vekPoint P{f.r[0][0] * u + bx + f.r[0][3] + f.pos.x, f.r[1][0] * u + by + f.r[1][3] + f.pos.y,
                             f.r[2][0] * u + bz + f.r[2][3] + f.pos.z};
            row[j] = inside(P) ? sample(P) : T(0);
        }
    }
}

// Output axis k of vekResliceImageSimple runs along input axis kOrderAxes[order][k].
constexpr int kOrderAxes[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};

float clamped(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The normal (0, 0, 1) turned by RY(ay) RX(ax), angles in degrees.
vekVector turnedNormal(float ax, float ay) {
    const MatrixOwner RX(vekRotationMatrix(VEK_AXIS_X, ax));
    const MatrixOwner RY(vekRotationMatrix(VEK_AXIS_Y, ay));
    // The X turn is the right-hand factor and so acts on the normal first. Swapping the factors
    // would give a different plane for the same two angles.
    const MatrixOwner R(vekMultMatrices(RY.get(), RX.get()));
    return vekTransformVector(R.get(), vekVector{0.0f, 0.0f, 1.0f});
}

// The float sum, in raster order, of the slice on the problem's plane.
float sliceSum(const vekImage *img, const vekPlane *plane, int xsize, int ysize, const char *function) {
    // A negative size counts as zero, giving an empty buffer and a sum of 0.
    const std::int64_t n = std::int64_t{std::max(xsize, 0)} * std::max(ysize, 0);
    Buffer<int> values(allocUninitializedArray<int>(static_cast<std::size_t>(n), function));
    sliceValues(img, plane, xsize, ysize, values.get());
    float sum = 0.0f;
    // Float additions depend on their order. Adding on one thread, after the parallel sampling,
    // makes the fitness independent of the number of threads.
    for (std::int64_t p = 0; p < n; p++) sum += static_cast<float>(values[p]);
    return sum;
}

// Fills one row per scale and one column per parameter. The last scale gets the full maxdelta and
// each earlier one is smaller by the factor gamma: 20 with gamma 2 and three scales gives 5, 10,
// 20. maxdelta must hold msps->n values. The table is also printed, one line per parameter.
void fillDeltas(vekMSPS *msps, const float *maxdelta, float gamma, const char *function) {
    requireArg(msps, "MSPS", function);
    requireArg(maxdelta, "Maximum displacements", function);
    requireMatrix(msps->displacement, function, "Displacement matrix");
    const int n = msps->n, m = msps->m;
    if (msps->displacement->nrows < m || msps->displacement->ncols < n)
        vekError("Displacement matrix is inconsistent: %d x %d for %d scales of %d parameters", function,
                 msps->displacement->nrows, msps->displacement->ncols, m, n);
    for (int i = 0; i < n; i++) {
        for (int j = 0; j < m; j++) {
            const float d = maxdelta[i] * std::pow(gamma, static_cast<float>(j - m + 1));
            msps->displacement->val[msps->displacement->tbrow[j] + i] = d;
            printC(stdout, "%lf ", static_cast<double>(d));
        }
        std::printf("\n");
    }
}

// Runs the search, prints its outcome and returns a copy of the plane of its last evaluation.
vekPlane *bestPlane(vekMSPS *msps, const vekPlane *problemPlane, const char *function) {
    // problemPlane must be the plane that the search's fitness function writes to; it is read
    // after the search has run.
    const float best = vekMSPSMax(msps);
    printC(stdout, "Optimum fitness value is %lf\n", static_cast<double>(best));
    printC(stdout, "Best plane %f %f %f %f %f %f\n", static_cast<double>(problemPlane->normal.x),
           static_cast<double>(problemPlane->normal.y), static_cast<double>(problemPlane->normal.z),
           static_cast<double>(problemPlane->pos.x), static_cast<double>(problemPlane->pos.y),
           static_cast<double>(problemPlane->pos.z));
    // The problem frees its own plane, so the result is a separate allocation that passes to the
    // caller.
    vekPlane *out = allocArray<vekPlane>(1, function);
    *out = *problemPlane;
    return out;
}

// Both problem records own their plane and nothing else.
template <typename Problem>
void destroyProblem(Problem **problem) {
    // A null pointer or an already cleared one is accepted. Since the pointer is reset at the end,
    // destroying twice through the same variable does no harm.
    if (problem == nullptr || *problem == nullptr) return;
    vekDestroyPlane(&(*problem)->plane);
    std::free(*problem);
    *problem = nullptr;
}

// A problem released with the search that uses it (also when an error unwinds through a test seam).
template <typename Problem>
using ProblemPtr = Owned<Problem, destroyProblem<Problem>>;

using MSPSPtr = Owned<vekMSPS, vekDestroyMSPS>;

} // namespace

// Shared by vekGetSlice, vekResliceImage and the fitness sums, so they sample alike. out must have
// room for xsize * ysize values; points that round outside the image give 0, the others a
// trilinear value.
void sliceValues(const vekImage *img, const vekPlane *plane, int xsize, int ysize, int *out) {
    const SliceFrame f = frameOf(plane);
    const PlaneSizes sizes = planeSizesOf(img);
    const int *val = img->val;
    sampleSlice(
        f, xsize, ysize, out, [sizes](vekPoint P) { return roundedInside(P, sizes); },
        [val, sizes](vekPoint P) { return trilinearAt(val, sizes, P); });
}

} // namespace vek::detail

using namespace vek::detail;

extern "C" {

// Cuts one slice centred on the plane's position and oriented by its normal. The plane is left
// unchanged and the new image belongs to the caller.
vekImage *vekGetSlice(const vekImage *img, const vekPlane *plane, int xsize, int ysize) {
    constexpr const char *fn = "vekGetSlice";
    requireImage(img, fn);
    requireArg(plane, "Plane", fn);
    ImagePtr out(vekCreateImage(xsize, ysize, 1));
    copyVoxelSizes(img, out.get());
    sliceValues(img, plane, xsize, ysize, out->val);
    return out.release();
}

// Float counterpart of vekGetSlice: same geometry and same inside test, but the value is read
// through vekFImageValueAtPoint and stays a float.
vekFImage *vekFGetSlice(const vekFImage *img, const vekPlane *plane, int xsize, int ysize) {
    constexpr const char *fn = "vekFGetSlice";
    requireFImage(img, fn);
    requireArg(plane, "Plane", fn);
    FImagePtr out(vekCreateFImage(xsize, ysize, 1));
    vekFCopyVoxelSize(img, out.get());
    const SliceFrame f = frameOf(plane);
    const PlaneSizes sizes = planeSizesOf(img);
    sampleSlice(
        f, xsize, ysize, out->val, [sizes](vekPoint P) { return roundedInside(P, sizes); },
        [img](vekPoint P) { return vekFImageValueAtPoint(img, P); });
    return out.release();
}

// Stacks zsize parallel slices along the normal, around the plane's position. The caller's plane
// is moved during the loop and keeps the position of the last slice cut.
vekImage *vekResliceImage(const vekImage *img, vekPlane *plane, int xsize, int ysize, int zsize) {
    constexpr const char *fn = "vekResliceImage";
    requireImage(img, fn);
    requireArg(plane, "Plane", fn);
    ImagePtr out(vekCreateImage(xsize, ysize, zsize));
    copyVoxelSizes(img, out.get());
    // Copies are taken because the loop overwrites the plane's position; reading it back would add
    // up the shifts.
    const vekPoint p0 = plane->pos;
    const vekVector n = plane->normal;
    const float half = static_cast<float>(zsize) / 2.0f;
    const std::int64_t sliceSize = std::int64_t{xsize} * ysize;
    for (int k = 0; k < zsize; k++) {
        const float kf = static_cast<float>(k);
        // With zsize 4 the slices lie at -2, -1, 0 and 1 times the normal from p0, so the normal's
        // length sets their spacing.
        const vekPoint P{p0.x - n.x * half + n.x * kf, p0.y - n.y * half + n.y * kf, p0.z - n.z * half + n.z * kf};
        // The test concerns the slice's centre: if that rounds outside the image, the whole slice
        // is skipped and stays as the new image was created.
        if (!roundsInside(img, P)) continue;
        vekSetPlanePos(plane, P.x, P.y, P.z);
        sliceValues(img, plane, xsize, ysize, out->val + k * sliceSize);
    }
    return out.release();
}

// Reorders and mirrors the axes without interpolation, so each voxel moves to exactly one new
// place. Sizes and voxel spacings follow their axes.
vekImage *vekResliceImageSimple(const vekImage *img, int dx, int dy, int dz, vekAxisOrder order) {
    constexpr const char *fn = "vekResliceImageSimple";
    requireImage(img, fn);
    if (img->zsize < 2) fatal(fn, "Input image must be 3D");
    // |dx dy dz| = 1 for integers exactly when each one is +1 or -1 (and the product cannot wrap).
    const int inc[3] = {dx, dy, dz};
    for (int a = 0; a < 3; a++)
        if (inc[a] != 1 && inc[a] != -1) fatal(fn, "Increments dx, dy, and dz must be in {-1,1}");
    // The order comes from outside as an enum and may hold any number, so it is checked before it
    // indexes kOrderAxes.
    const int code = static_cast<int>(order);
    if (code < 0 || code > 5) fatal(fn, "Axis order must be in {XYZ, XZY, YXZ, YZX, ZXY, ZYX}");

    const int *axes = kOrderAxes[code];
    const int inSize[3] = {img->xsize, img->ysize, img->zsize};
    const float inVoxel[3] = {img->dx, img->dy, img->dz};
    ImagePtr out(vekCreateImage(inSize[axes[0]], inSize[axes[1]], inSize[axes[2]]));
    out->dx = inVoxel[axes[0]];
    out->dy = inVoxel[axes[1]];
    out->dz = inVoxel[axes[2]];
    // Nothing to move, and an axis of size 0 would make the far-end offset below negative.
    if (img->n == 0) return out.release();

    // Input axis axes[k] moves along output axis k, backwards (from its far end) when its
    // increment is -1.
    const std::int64_t outStride[3] = {1, out->xsize, std::int64_t{out->xsize} * out->ysize};
    // For a 10 x 20 x 30 input, order entry {1, 2, 0} and dx = -1, the output strides are 1, 20
    // and 600. Input x gets stride -600 and base 9 * 600 = 5400, so x = 0 lands on output plane 9
    // and x = 9 on plane 0.
    std::int64_t stride[3] = {0, 0, 0}, base = 0;
    for (int k = 0; k < 3; k++) {
        const int a = axes[k];
        stride[a] = inc[a] * outStride[k];
        if (inc[a] < 0) base += std::int64_t{inSize[a] - 1} * outStride[k];
    }
    scatterPermuted(img->val, img->xsize, img->ysize, img->zsize, out->val, AxisMap{base, stride[0], stride[1], stride[2]});
    return out.release();
}

// Moves voxels through a 4 x 4 matrix. Output sizes and spacings follow the axes that the +1 and
// -1 entries connect. A pure axis permutation with flips is copied plane by plane, chroma
// included; other matrices go through each voxel singly.
vekImage *vekResliceImageByTransMatrix(const vekImage *img, const vekMatrix *M) {
    constexpr const char *fn = "vekResliceImageByTransMatrix";
    requireImage(img, fn, "Image");
    requireMatrix(M, fn, "Matrix");
    if (M->nrows != 4 || M->ncols != 4) vekError("Transf. Matrix must be 4x4. Insted, it is %dx%d", fn, M->nrows, M->ncols);
    const int inSize[3] = {img->xsize, img->ysize, img->zsize};
    const float inVoxel[3] = {img->dx, img->dy, img->dz};
    int size[3] = {0, 0, 0};
    float voxel[3] = {1.0f, 1.0f, 1.0f};
    for (int c = 0; c < 3; c++) {
        // Column c is input axis c, and the first row holding +1 or -1 in it names the output axis
        // that takes over its size and spacing.
        for (int r = 0; r < 3; r++) {
            const float e = entry(M, r, c);
            if (e == 1.0f || e == -1.0f) {
                size[r] = inSize[c];
                voxel[r] = inVoxel[c];
                break;
            }
        }
    }
    const bool colour = vekIsColorImage(img);
    vekImage *out = colour ? vekCreateColorImage(size[0], size[1], size[2], vekImageDepth(img))
                           : vekCreateImage(size[0], size[1], size[2]);
    out->dx = voxel[0];
    out->dy = voxel[1];
    out->dz = voxel[2];

    // The shift that brings every transformed coordinate back to 0 and up: the opposite of the far
    // corner's coordinate on the axes where it is negative.
    int shift[3] = {0, 0, 0};
    for (int r = 0; r < 3; r++) {
        int t = 0;
        if (transformCoord(M, r, img->xsize - 1, img->ysize - 1, img->zsize - 1, &t) && t < 0) shift[r] = -t;
    }

    // Here distinct voxels have distinct targets, so the copy can be written as a base and strides
    // instead of transforming each voxel.
    if (isSignedPermutation(M)) {
        const std::int64_t stride[3] = {1, out->xsize, std::int64_t{out->xsize} * out->ysize};
        std::int64_t axisStride[3] = {0, 0, 0};
        std::int64_t base = 0;
        for (int r = 0; r < 3; r++) {
            base += shift[r] * stride[r];
            for (int c = 0; c < 3; c++) {
                const float e = entry(M, r, c);
                // An axis with entry -1 walks the output backwards; the shift already in base
                // places its first voxel at the far end.
                if (e != 0.0f) axisStride[c] = (e > 0.0f ? 1 : -1) * stride[r];
            }
        }
        const AxisMap m{base, axisStride[0], axisStride[1], axisStride[2]};
        permutePlane(img->val, img, out->val, m);
        if (colour) {
            permutePlane(img->Cb, img, out->Cb, m);
            permutePlane(img->Cr, img, out->Cr, m);
        }
        return out;
    }

    // Any other matrix: voxel by voxel on the caller's thread (two voxels may land on one output
    // voxel), keeping only what lands inside.
    const vekCopyImageVoxelFun copy = colour ? vekCopyColorImageVoxel : vekCopyGrayImageVoxel;
    for (int p = 0; p < img->n; p++) {
        const vekVoxel u = vekGetVoxelCoord(img, p);
        int v[3];
        bool ok = true;
        for (int r = 0; r < 3 && ok; r++) {
            ok = transformCoord(M, r, u.x, u.y, u.z, &v[r]);
            if (ok) {
                // Added in 64 bits, because a coordinate near the int limit plus the shift could
                // overflow. The narrowed value is used only if the range test passed.
                const std::int64_t w = std::int64_t{v[r]} + shift[r];
                ok = w >= 0 && w < (r == 0 ? out->xsize : r == 1 ? out->ysize : out->zsize);
                v[r] = static_cast<int>(w);
            }
        }
        if (ok) copy(img, u, out, vekVoxel{v[0], v[1], v[2], 0});
    }
    return out;
}

/* ---- The best cut plane ---- */

vekBestCutPlaneProblem *vekCreateBestCutPlaneProblem(const vekImage *img, vekPoint pos, int xviewsize,
                                                     int yviewsize) {
    constexpr const char *fn = "vekCreateBestCutPlaneProblem";
    requireImage(img, fn);
    // The plane stays in its owner until the record has been allocated, so a failure that unwinds
    // in between still frees it.
    PlanePtr plane(vekCreatePlane());
    plane->pos = pos;
    vekBestCutPlaneProblem *problem = allocArray<vekBestCutPlaneProblem>(1, fn);
    problem->plane = plane.release();
    problem->img = img;
    problem->pos = pos;
    problem->xviewsize = xviewsize;
    problem->yviewsize = yviewsize;
    return problem;
}

void vekDestroyBestCutPlaneProblem(vekBestCutPlaneProblem **problem) { destroyProblem(problem); }

// Scores two angles in degrees by the sum of the slice they produce, so brighter cuts score
// higher. It uses the untyped signature that vekCreateMSPS is given.
float vekCutPlaneFitness(void *problem, float *params) {
    constexpr const char *fn = "vekCutPlaneFitness";
    requireArg(problem, "Problem", fn);
    requireArg(params, "Parameters", fn);
    auto *prob = static_cast<vekBestCutPlaneProblem *>(problem);
    requireArg(prob->plane, "Plane", fn);
    requireImage(prob->img, fn);
    // The clamped angles are written back into the caller's array: 200 becomes 180 there too,
    // keeping the parameters in step with the plane that was scored.
    params[0] = clamped(params[0], -180.0f, 180.0f);
    params[1] = clamped(params[1], -180.0f, 180.0f);
    prob->plane->normal = turnedNormal(params[0], params[1]);
    prob->plane->pos = prob->pos;
    return sliceSum(prob->img, prob->plane, prob->xviewsize, prob->yviewsize, fn);
}

void vekCutPlaneMSDeltas(vekMSPS *msps, const float *maxdelta, float gamma) {
    fillDeltas(msps, maxdelta, gamma, "vekCutPlaneMSDeltas");
}

// Searches two angles, with the position fixed. The start is the unturned normal, and the steps
// are 5, 10 and 20 degrees over the three scales. The returned plane belongs to the caller.
vekPlane *vekFindBestCutPlane(const vekImage *img, vekPoint pos, int xviewsize, int yviewsize) {
    constexpr const char *fn = "vekFindBestCutPlane";
    requireImage(img, fn);
    if (!roundsInside(img, pos)) fatal(fn, "Invalid plane position");
    // Declared before the search, and therefore destroyed after it, because the search holds a raw
    // pointer to the problem.
    const ProblemPtr<vekBestCutPlaneProblem> problem(vekCreateBestCutPlaneProblem(img, pos, xviewsize, yviewsize));
    MSPSPtr msps(vekCreateMSPS(2, 3, vekCutPlaneFitness, problem.get()));
    msps->params[0] = msps->params[1] = 0.0f;
    const float maxdelta[2] = {20.0f, 20.0f};
    vekCutPlaneMSDeltas(msps.get(), maxdelta, 2.0f);
    return bestPlane(msps.get(), problem->plane, fn);
}

// bin supplies the centre and diagonal of the object, while img supplies the values to be summed.
// Only img is kept by pointer, so bin is not needed once this returns.
vekBestObjectCutPlaneProblem *vekCreateBestObjectCutPlaneProblem(const vekImage *bin, vekVoxel start,
                                                                 const vekImage *img) {
    constexpr const char *fn = "vekCreateBestObjectCutPlaneProblem";
    requireImage(bin, fn, "Object Image");
    requireImage(img, fn);
    const vekPoint center = vekGeometricCenter(bin);
    const int diag = vekObjectDiagonal(bin);
    PlanePtr plane(vekCreatePlane());
    plane->pos = vekPoint{static_cast<float>(start.x), static_cast<float>(start.y), static_cast<float>(start.z)};
    vekBestObjectCutPlaneProblem *problem = allocArray<vekBestObjectCutPlaneProblem>(1, fn);
    problem->plane = plane.release();
    problem->img = img;
    problem->center = center;
    problem->diag = diag;
    return problem;
}

void vekDestroyBestObjectCutPlaneProblem(vekBestObjectCutPlaneProblem **problem) { destroyProblem(problem); }

// Scores five parameters: two angles and a shift of the plane's position from the object's centre
// along x, y and z. The slice measures diag x diag, so its size follows the object and not the
// image.
float vekObjectCutPlaneFitness(void *problem, float *params) {
    constexpr const char *fn = "vekObjectCutPlaneFitness";
    requireArg(problem, "Problem", fn);
    requireArg(params, "Parameters", fn);
    auto *prob = static_cast<vekBestObjectCutPlaneProblem *>(problem);
    requireArg(prob->plane, "Plane", fn);
    requireImage(prob->img, fn);
    params[0] = clamped(params[0], -180.0f, 180.0f);
    params[1] = clamped(params[1], -180.0f, 180.0f);
    // Limits each shift to half the diagonal: with diag 25, a shift of 20 becomes 12.5, and the
    // clamped value is written back into params.
    const float half = static_cast<float>(prob->diag) / 2.0f;
    for (int i = 2; i < 5; i++) params[i] = clamped(params[i], -half, half);
    prob->plane->normal = turnedNormal(params[0], params[1]);
    prob->plane->pos = vekPoint{prob->center.x + params[2], prob->center.y + params[3], prob->center.z + params[4]};
    return sliceSum(prob->img, prob->plane, prob->diag, prob->diag, fn);
}

void vekObjectCutPlaneMSDeltas(vekMSPS *msps, const float *maxdelta, float gamma) {
    fillDeltas(msps, maxdelta, gamma, "vekObjectCutPlaneMSDeltas");
}

// Searches five parameters from zero, over three scales. Gamma 5 gives angle steps of 3.6, 18 and
// 90 degrees and shifts of 0.4, 2 and 10 voxels.
vekPlane *vekFindBestObjectCutPlane(const vekImage *bin, const vekImage *img) {
    constexpr const char *fn = "vekFindBestObjectCutPlane";
    requireImage(bin, fn, "Object Image");
    requireImage(img, fn);
    // The first voxel, in index order, holding the maximum of img.
    int start = 0;
    for (int p = 1; p < img->n; p++)
        if (img->val[p] > img->val[start]) start = p;
    // An empty image has no voxel 0 to convert, so the origin is used instead.
    const vekVoxel u = img->n > 0 ? vekGetVoxelCoord(img, start) : vekVoxel{0, 0, 0, 0};
    const ProblemPtr<vekBestObjectCutPlaneProblem> problem(vekCreateBestObjectCutPlaneProblem(bin, u, img));
    MSPSPtr msps(vekCreateMSPS(5, 3, vekObjectCutPlaneFitness, problem.get()));
    for (int i = 0; i < 5; i++) msps->params[i] = 0.0f;
    const float maxdelta[5] = {90.0f, 90.0f, 10.0f, 10.0f, 10.0f};
    vekObjectCutPlaneMSDeltas(msps.get(), maxdelta, 5.0f);
    return bestPlane(msps.get(), problem->plane, fn);
}

} // extern "C"
