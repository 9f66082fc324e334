// Contour labelling by position and by geodesic length, the walk along one-pixel-thick curves and
// the polygonal approximation of contours.
#include <climits>
#include <cmath>
#include <cstring>

#include "core/detail/memory.hpp"
#include "core/detail/records.hpp"
#include "forest/detail/contourwalk.hpp"
#include "forest/detail/support.hpp"
#include "image/detail/checks.hpp"
#include "vekDialog.h"
#include "vekRepresentation.h"
#include "vekSeeds.h"

namespace vek::detail::forest {
namespace {

constexpr const char *kNot2D = "Input image must be a 2D image";

// Contour positions: only the closed path from the closing pixel back to the start is numbered.
struct PositionLabelling {
    int *out;
    void start(int) {}
    void push(int, int, int) {}
    // Numbers run against the walk: for s, a, b, u in walking order, u gets 1, b 2, a 3 and s 4.
    // The pred chain from u must therefore lead back to s.
    void close(int s, int u, const int *pred) {
        if (pred[pred[u]] == s) return; // a closed walk of three pixels
        int k = 1;
        for (int v = u; v != s; v = pred[v]) out[v] = k++;
        out[s] = k;
    }
};

// Geodesic lengths from the start, accumulated on every pushed pixel.
struct LengthLabelling {
    float *out;
    // Cost of a step by displacement index; the caller fills it before the walk, since push reads
    // it for each pixel.
    double weight[16];
    void start(int s) { out[s] = 0.0f; }
    // The sum is formed in double and rounded to float when stored, so each later step continues
    // from the rounded value.
    void push(int u, int q, int i) { out[q] = static_cast<float>(out[u] + weight[i]); }
    // Lengths are already written when a walk closes, so only the three-pixel case needs work: its
    // pixels are set back to zero. Longer closed walks keep what push gave them.
    void close(int s, int u, const int *pred) {
        if (pred[pred[u]] != s) return;
        out[u] = 0.0f;
        out[pred[u]] = 0.0f;
        out[s] = 0.0f;
    }
};

// A set listing elems[0..n-1] in order (head elems[0]).
vekSet *setInOrder(const int *elems, long n) {
    vekSet *S = nullptr;
    // Insertion happens at the head, so going backwards leaves elems[0] in front. With n = 0 the
    // set stays null.
    for (long k = n - 1; k >= 0; k--) vekInsertSet(&S, elems[k]);
    return S;
}

// Inverts p = x + y * xsize + z * plane. For a 5 by 4 slice, p = 27 gives z = 1, remainder 7,
// hence x = 2 and y = 1.
vekVoxel voxelAt(const vekImage *img, int p) {
    const int plane = img->xsize * img->ysize;
    const int z = p / plane, r = p % plane;
    return vekVoxel{r % img->xsize, r / img->xsize, z, 0};
}

double sq(double v) { return v * v; }

// Coordinates become double before the subtraction, so neither the differences nor their squares
// can overflow an int.
double sqDist3(const vekVoxel &p, const vekVoxel &a) {
    return sq(static_cast<double>(p.x) - a.x) + sq(static_cast<double>(p.y) - a.y) + sq(static_cast<double>(p.z) - a.z);
}

vekVoxelArray *copyOf(const vekVoxel *v, long n, const char *function) {
    vekVoxelArray *out = vekCreateVoxelArray(n);
    if (n > 0) std::memcpy(out->val, v, sizeof(vekVoxel) * static_cast<std::size_t>(n));
    (void)function;
    return out;
}

// The squared distance from p to the segment ab, as the approximation measures it.
double segmentSqDist(const vekVoxel &p, const vekVoxel &a, const vekVoxel &b) {
    const double L = sqDist3(b, a);
    // Coinciding ends would make the division by L below a division by zero.
    if (L == 0.0) return sqDist3(p, a);
    const double bx = static_cast<double>(b.x) - a.x, by = static_cast<double>(b.y) - a.y;
    // t places the foot of the perpendicular along ab, 0 at a and 1 at b. Within one plane, for a
    // = (0,0), b = (4,0) and p = (2,3), t = 8/16 = 0.5 and the result is 9; for p = (6,3), t =
    // 1.5, so the distance to b counts, 4 + 9 = 13.
    const double t = ((static_cast<double>(p.x) - a.x) * bx + (static_cast<double>(p.y) - a.y) * by) / L;
    if (t < 0.0) return sqDist3(p, a);
    if (t > 1.0) return sqDist3(p, b);
    return sq(p.x - (a.x + t * bx)) + sq(p.y - (a.y + t * by));
}

// The kept points of the simplification of points[0..n-1] (n >= 2) into keep, in index order; an
// explicit stack of index ranges stands for the recursion (the ranges are independent, so the
// order they are taken in does not change which points are kept).
long rdpKeep(const vekVoxel *points, long n, double epsilon, Buffer<char> &keep, const char *function) {
    // Relies on zero-filled memory: just the ends and the split points are set to 1, and the final
    // sum of the flags is the number of kept points.
    keep.reset(allocArray<char>(static_cast<std::size_t>(n), function));
    keep[0] = 1;
    keep[n - 1] = 1;
    GrowingStack<long> stack(function);
    stack.push(0);
    stack.push(n - 1);
    while (!stack.empty()) {
        // Ranges are pushed first index then last, so they come off in the opposite order. The
        // pushes at the end of the loop must keep that pairing.
        const long last = stack.pop(), first = stack.pop();
        if (last - first < 2) continue;
        long k = -1;
        // Starting below zero lets a point at distance 0 be chosen, so k is a valid index whenever
        // the range has an interior point.
        double best = -1.0;
        for (long i = first + 1; i < last; i++) {
            const double d = segmentSqDist(points[i], points[first], points[last]);
            if (d > best) {
                best = d;
                k = i;
            }
        }
        // epsilon is compared with a squared distance: at epsilon 4, a point 2 pixels off the
        // segment is dropped and one 3 pixels off (9) is kept. A negative epsilon keeps every
        // point, and the negated test ends the range when epsilon is NaN.
        if (!(best > epsilon)) continue;
        keep[k] = 1;
        // The split point becomes an end of both halves. Each half is strictly shorter than its
        // range, so the loop ends.
        stack.push(k);
        stack.push(last);
        stack.push(first);
        stack.push(k);
    }
    long m = 0;
    for (long i = 0; i < n; i++) m += keep[i];
    return m;
}

// Returns a new array that the caller owns and stores its length in n_out. Fewer than two points
// have no segment to measure against, so they are copied; a negative n counts as zero.
vekVoxel *rdp(const vekVoxel *points, long n, long *n_out, double epsilon, const char *function) {
    if (n < 2) {
        vekVoxel *out = allocArray<vekVoxel>(static_cast<std::size_t>(n > 0 ? n : 0), function);
        if (n > 0) std::memcpy(out, points, sizeof(vekVoxel) * static_cast<std::size_t>(n));
        *n_out = n > 0 ? n : 0;
        return out;
    }
    Buffer<char> keep;
    const long m = rdpKeep(points, n, epsilon, keep, function);
    vekVoxel *out = allocArray<vekVoxel>(static_cast<std::size_t>(m), function);
    long j = 0;
    for (long i = 0; i < n; i++) {
        if (keep[i]) out[j++] = points[i];
    }
    *n_out = m;
    return out;
}

// Cuts a closed chain at its two farthest points, as a simplification needs fixed ends and a
// closed curve has none. Comparing all pairs takes time quadratic in n. If all points coincide,
// the cut falls at indices 0 and 1.
void splitByMaxDist(const vekVoxelArray *array, vekVoxelArray **first_out, vekVoxelArray **second_out,
                    const char *function) {
    const long n = array->n;
    const vekVoxel *v = array->val;
    if (n < 2) {
        *first_out = copyOf(v, n, function);
        *second_out = vekCreateVoxelArray(0);
        return;
    }
    // Every pair, as the farthest pair is defined (first strictly greater distance wins).
    long bi = 0, bj = 1;
    double best = -1.0;
    for (long i = 0; i < n; i++) {
        for (long j = i + 1; j < n; j++) {
            const double d = sqDist3(v[i], v[j]);
            if (d > best) {
                best = d;
                bi = i;
                bj = j;
            }
        }
    }
    // Both chains contain both cut points, so together they hold n + 2 points. With n = 6 and cuts
    // at 1 and 4, the first is 1, 2, 3, 4 and the second runs round the end of the array: 4, 5, 0,
    // 1.
    vekVoxelArray *first = vekCreateVoxelArray(bj - bi + 1);
    std::memcpy(first->val, v + bi, sizeof(vekVoxel) * static_cast<std::size_t>(bj - bi + 1));
    vekVoxelArray *second = vekCreateVoxelArray(n - bj + bi + 1);
    std::memcpy(second->val, v + bj, sizeof(vekVoxel) * static_cast<std::size_t>(n - bj));
    std::memcpy(second->val + (n - bj), v, sizeof(vekVoxel) * static_cast<std::size_t>(bi + 1));
    *first_out = first;
    *second_out = second;
}

// Simplifies the two halves separately and joins them again into one closed chain. The result
// begins at the first cut point, which need not be the first point of the input.
vekVoxelArray *approxVoxelArray(const vekVoxelArray *array, double epsilon, const char *function) {
    if (array->n < 2) return copyOf(array->val, array->n, function);
    vekVoxelArray *a = nullptr, *b = nullptr;
    splitByMaxDist(array, &a, &b, function);
    const VoxelArrayPtr first(a), second(b);
    long n1 = 0, n2 = 0;
    const Buffer<vekVoxel> s1(rdp(first->val, first->n, &n1, epsilon, function));
    const Buffer<vekVoxel> s2(rdp(second->val, second->n, &n2, epsilon, function));
    // The second half starts where the first ends and ends where the first starts, so its two end
    // points are left out to avoid duplicates. For two input points nothing remains to add.
    const long inner = n2 > 2 ? n2 - 2 : 0;
    vekVoxelArray *out = vekCreateVoxelArray(n1 + inner);
    std::memcpy(out->val, s1.get(), sizeof(vekVoxel) * static_cast<std::size_t>(n1));
    if (inner > 0) std::memcpy(out->val + n1, s2.get() + 1, sizeof(vekVoxel) * static_cast<std::size_t>(inner));
    return out;
}

// The walk along a closed curve: from each pixel, the first unvisited non-zero 8-neighbour clockwise
// from the direction it came from.
vekVoxelArray *contourToArray(const vekImage *contour, const char *function) {
    const int n = contour->n;
    int start = -1;
    for (int p = 0; p < n; p++) {
        if (contour->val[p] != 0) {
            start = p;
            break;
        }
    }
    if (start < 0) {
        // No curve: the walk starts (and ends) at voxel 1, when there is one.
        if (n < 2) return vekCreateVoxelArray(0);
        vekVoxelArray *out = vekCreateVoxelArray(1);
        out->val[0] = voxelAt(contour, 1);
        return out;
    }
    const AdjRelPtr A(vekClockCircular(1.4142135f));
    const int na = A->n;
    const int xs = contour->xsize, ys = contour->ysize, plane = xs * ys;
    Buffer<int> pred(allocUninitializedArray<int>(static_cast<std::size_t>(n), function));
    for (int p = 0; p < n; p++) pred[p] = -1;
    Buffer<char> visited(allocArray<char>(static_cast<std::size_t>(n), function));
    // Each pixel is taken at most once, so n entries are enough whatever the curve's shape.
    Buffer<vekVoxel> points(allocUninitializedArray<vekVoxel>(static_cast<std::size_t>(n), function));
    long count = 0;
    int u = start;
    visited[u] = 1;
    while (u >= 0) {
        const vekVoxel uv = voxelAt(contour, u);
        points[count++] = uv;
        // The start pixel has no predecessor to give a direction, so its search begins at
        // displacement 1.
        int d = 1;
        if (pred[u] >= 0) {
            const vekVoxel pv = voxelAt(contour, pred[u]);
            d = vek6NeighborsClockFromLeft(&pv, &uv);
        }
        int next = -1;
        // The index wraps modulo na, so each displacement is tried once whatever the starting
        // direction.
        for (int k = 0; k < na; k++, d = (d + 1) % na) {
            const long qx = long{uv.x} + A->dx[d], qy = long{uv.y} + A->dy[d];
            // Tested on x and y separately, before the index is formed: x = -1 would otherwise
            // land on the last pixel of the row above.
            if (qx < 0 || qy < 0 || qx >= xs || qy >= ys) continue;
            const int q = static_cast<int>(qx + qy * xs) + uv.z * plane;
            if (contour->val[q] == 0 || visited[q]) continue;
            pred[q] = u;
            // Marked when chosen, so that the next step cannot go straight back.
            visited[q] = 1;
            next = q;
            break;
        }
        u = next;
    }
    vekVoxelArray *out = vekCreateVoxelArray(count);
    std::memcpy(out->val, points.get(), sizeof(vekVoxel) * static_cast<std::size_t>(count));
    return out;
}

// The records of a walk step, checked; the number of pixels of bin's plane.
int requireWalkRecords(const vekBMap *border, const vekImage *pred, const vekImage *bin, const vekAdjRel *A,
                       const vekAdjRel *L, const vekAdjRel *R, const char *function) {
    requireBMap(border, function, "Border");
    requireImage(pred, function, "Predecessor Map");
    requireImage(bin, function);
    requireAdjRel(A, function);
    requireAdjRel(L, function, "Left side");
    requireAdjRel(R, function, "Right side");
    requireSameDomain(pred, bin, function);
    const int plane = bin->xsize * bin->ysize;
    if (border->n < plane) vekError("The border map holds %d bits for %d pixels", function, border->n, plane);
    return plane;
}

} // namespace
} // namespace vek::detail::forest

using namespace vek::detail;
using namespace vek::detail::forest;

extern "C" {

bool vekValidArc(const vekBMap *border, const vekImage *pred, const vekImage *bin, const vekAdjRel *A,
                 const vekAdjRel *L, const vekAdjRel *R, vekVoxel u, int i, int q) {
    constexpr const char *fn = "vekValidArc";
    const int plane = requireWalkRecords(border, pred, bin, A, L, R, fn);
    // i selects a displacement of A, so it is checked against the relation's own length before the
    // arc is tested.
    if (i < 0 || i >= A->n) vekError("Invalid displacement %d: outside [0, %d)", fn, i, A->n);
    checkElement(q, plane, fn);
    const ContourArcs arcs(border, pred->val, bin, A, L, R, fn);
    return arcs.valid(u.x, u.y, i, q);
}

bool vekValidStartingPixel(const vekBMap *border, const vekImage *pred, const vekImage *bin, const vekAdjRel *A,
                           const vekAdjRel *L, const vekAdjRel *R, int p, int *count) {
    constexpr const char *fn = "vekValidStartingPixel";
    const int plane = requireWalkRecords(border, pred, bin, A, L, R, fn);
    requireArg(count, "Count", fn);
    checkElement(p, plane, fn);
    const ContourArcs arcs(border, pred->val, bin, A, L, R, fn);
    return arcs.validStart(p, count);
}

vekImage *vekLabelContPixel(const vekImage *bin) {
    constexpr const char *fn = "vekLabelContPixel";
    requireImage(bin, fn);
    if (bin->zsize != 1) vekError(kNot2D, fn);
    ImagePtr out(newImageLike(bin));
    PositionLabelling labelling{out->val};
    walkContours(bin, labelling, fn);
    return out.release();
}

// Edge steps cost 0.9016 and diagonal steps 1.289, so two edge steps and a diagonal one give about
// 3.0922 from the start pixel.
vekFImage *vekLabelContourPixelByGeoLen(const vekImage *bin) {
    constexpr const char *fn = "vekLabelContourPixelByGeoLen";
    requireImage(bin, fn);
    if (bin->zsize > 1) vekError(kNot2D, fn);
    vekFImage *out = vekCreateFImage(bin->xsize, bin->ysize, bin->zsize);
    vekFCopyVoxelSizeFromImage(bin, out);
    LengthLabelling labelling{out->val, {}};
    const AdjRelPtr A(vekClockCircular(1.4142135f));
    // Stops at the 16 entries that the weight table can hold. The order of the displacements
    // matters, because push looks a weight up by index.
    for (int i = 0; i < A->n && i < 16; i++) {
        // The squared step length: 1 for an edge neighbour, 2 for a diagonal one.
        const float u = static_cast<float>(A->dx[i] * A->dx[i] + A->dy[i] * A->dy[i]);
        labelling.weight[i] = std::fabs(u - 1.0f) < 1e-6f ? 0.9016 : 1.289;
    }
    walkContours(bin, labelling, fn);
    return out;
}

vekVoxelArray *vekContourToArray(const vekImage *contour) {
    requireImage(contour, "vekContourToArray", "Contour");
    return contourToArray(contour, "vekContourToArray");
}

// The traced points go straight into the simplification, so epsilon is in squared pixels here too.
// A blank contour traces to at most one point, which is returned as it is.
vekVoxelArray *vekApproxContour(const vekImage *contour, double epsilon) {
    constexpr const char *fn = "vekApproxContour";
    requireImage(contour, fn, "Contour");
    const VoxelArrayPtr points(contourToArray(contour, fn));
    return approxVoxelArray(points.get(), epsilon, fn);
}

vekVoxelArray *vekApproxVoxelArray(const vekVoxelArray *array, double epsilon) {
    requireValues(array, "vekApproxVoxelArray", "Voxel Array");
    return approxVoxelArray(array, epsilon, "vekApproxVoxelArray");
}

// Both output arrays are newly created and belong to the caller. With fewer than two points the
// first is a copy and the second is empty.
void vekSplitByMaxDist(const vekVoxelArray *array, vekVoxelArray **first_out, vekVoxelArray **second_out) {
    constexpr const char *fn = "vekSplitByMaxDist";
    requireValues(array, fn, "Voxel Array");
    requireArg(first_out, "First chain reference", fn);
    requireArg(second_out, "Second chain reference", fn);
    splitByMaxDist(array, first_out, second_out, fn);
}

vekVoxel *vekRDP(const vekVoxel *points, long n, long *n_out, double epsilon) {
    constexpr const char *fn = "vekRDP";
    // A null points is accepted when n is zero or less, because nothing is read then.
    if (n > 0) requireArg(points, "Points", fn);
    requireArg(n_out, "Point count reference", fn);
    return rdp(points, n, n_out, epsilon, fn);
}

double vekPointToLineSqrDist(const vekVoxel *p, const vekVoxel *a, const vekVoxel *b) {
    constexpr const char *fn = "vekPointToLineSqrDist";
    requireArg(p, "Point", fn);
    requireArg(a, "First end", fn);
    requireArg(b, "Second end", fn);
    return segmentSqDist(*p, *a, *b);
}

// Unlike vekPointToLineSqrDist, this measures to the endless line, takes the root and ignores z.
double vekPerpendicularDist(const vekVoxel *p, const vekVoxel *a, const vekVoxel *b) {
    constexpr const char *fn = "vekPerpendicularDist";
    requireArg(p, "Point", fn);
    requireArg(a, "First end", fn);
    requireArg(b, "Second end", fn);
    // The distance to the line through a and b; a vertical line (a = b included) measures along x.
    if (a->x == b->x) return std::fabs(static_cast<double>(p->x) - a->x);
    const double bx = static_cast<double>(b->x) - a->x, by = static_cast<double>(b->y) - a->y;
    // The cross product is the area of the parallelogram on ab and ap; divided by the length of ab
    // it gives the height. For a = (0,0), b = (4,3), p = (0,5): 20 / 5 = 4. The length is not
    // zero, since equal x values have already returned.
    const double cross = bx * (static_cast<double>(p->y) - a->y) - by * (static_cast<double>(p->x) - a->x);
    return std::fabs(cross) / std::sqrt(bx * bx + by * by);
}

vekSet *vekVoxelArrayToSet(const vekImage *image, const vekVoxelArray *array) {
    constexpr const char *fn = "vekVoxelArrayToSet";
    requireImage(image, fn);
    requireValues(array, fn, "Voxel Array");
    Buffer<int> elems(allocArray<int>(static_cast<std::size_t>(array->n), fn));
    for (long k = 0; k < array->n; k++) {
        const vekVoxel &v = array->val[k];
        // Must come before the index is formed, as y and z are used to look up the tby and tbz
        // tables.
        if (v.x < 0 || v.y < 0 || v.z < 0 || v.x >= image->xsize || v.y >= image->ysize || v.z >= image->zsize)
            vekError("Voxel (%d, %d, %d) is outside the image", fn, v.x, v.y, v.z);
        elems[k] = v.x + image->tby[v.y] + image->tbz[v.z];
    }
    return setInOrder(elems.get(), array->n);
}

// Replaces each seed by the contour pixel with the fewest geodesic steps among those whose root is
// that seed. The result follows the order of set and has as many entries, repeated seeds included;
// a seed that no contour pixel chose stands for itself.
vekSet *vekNearestInContour(const vekImage *contour, const vekSet *set, const vekImage *mask) {
    constexpr const char *fn = "vekNearestInContour";
    requireImage(contour, fn, "Contour");
    requireImage(mask, fn, "Mask");
    requireSameDomain(contour, mask, fn);
    checkElements(set, mask->n, fn);
    vekImage *root = nullptr;
    const ImagePtr D(vekGeodesicDistTransFromSet(mask, set, &root));
    const ImagePtr R(root);
    const int n = mask->n;
    // Each seed's best step count is kept apart from the distance map, so that a seed lying on the
    // contour (0 steps) is found like any other contour pixel.
    Buffer<int> best(allocUninitializedArray<int>(static_cast<std::size_t>(n), fn));
    // Left unfilled because it is read back at the seeds alone, and the loop below gives each of
    // those a value.
    Buffer<int> nearest(allocUninitializedArray<int>(static_cast<std::size_t>(n), fn));
    std::memcpy(best.get(), D->val, sizeof(int) * static_cast<std::size_t>(n));
    long nseeds = 0;
    for (const vekSet *s = set; s != nullptr; s = s->next, nseeds++) {
        // Any finite distance beats this, including the 0 of a seed that is itself on the contour.
        best[s->elem] = INT_MAX;
        nearest[s->elem] = s->elem;
    }
    const int *d = D->val, *r = R->val, *c = contour->val;
    for (int i = 0; i < n; i++) {
        if (c[i] == 0) continue;
        const int s = r[i];
        // The strict test keeps the lowest index among equally near pixels. A pixel that is its
        // own root without being a seed never passes, since best still holds its own distance.
        if (d[i] < best[s]) {
            best[s] = d[i];
            nearest[s] = i;
        }
    }
    Buffer<int> elems(allocArray<int>(static_cast<std::size_t>(nseeds), fn));
    long k = 0;
    for (const vekSet *s = set; s != nullptr; s = s->next) elems[k++] = nearest[s->elem];
    return setInOrder(elems.get(), nseeds);
}

} // extern "C"
