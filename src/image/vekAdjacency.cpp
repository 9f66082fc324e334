/*
 * Builds, converts, stores and reloads adjacency relations: lists of displacements (dx, dy, dz,
 * dt) kept in four parallel int arrays. The ball and box builders describe a grid and a test, let
 * collect scan the grid once to count and once to fill, and then move the origin to index 0 unless
 * the caller wants plain raster order; balls are then sorted by distance or angle. The order of
 * displacements is part of the result, since vekAdjacencyBoundaries skips index 0 of its neighbour
 * relation as the origin. Sizes and radii are checked before a grid is scanned, because the grid
 * grows with a power of the radius. A returned relation belongs to the caller, who frees it with
 * the matching destroy function.
 */
#include "vekAdjacency.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/detail/finite.hpp"
#include "core/detail/fatal.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/opens.hpp"
#include "core/detail/output.hpp"
#include "core/detail/rawio.hpp"
#include "image/detail/adjfile.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/checks.hpp"
#include "image/detail/voxel.hpp"
#include "vekCommon.h"
#include "vekDialog.h"
#include "vekMemory.h"
#include "vekSort.h"

namespace vek::detail {
namespace {

// One displacement by value, so that the helpers below move four parallel array entries as a unit
// and cannot leave one axis behind.
struct Disp {
    int dx, dy, dz, dt;
};

// Inclusive at both ends. With hi < lo it is empty, which is how a radius of -1 or less and a box
// side of -2 or less come out as relations without displacements.
struct Range {
    int lo, hi;
};

using FilePtr = vek::detail::FilePtr;

Disp get(const vekAdjRel *A, int i) { return Disp{A->dx[i], A->dy[i], A->dz[i], A->dt[i]}; }

void put(vekAdjRel *A, int i, Disp d) {
    A->dx[i] = d.dx;
    A->dy[i] = d.dy;
    A->dz[i] = d.dz;
    A->dt[i] = d.dt;
}

// Both positions are read before either is written, so i == j is harmless.
void swapDisp(vekAdjRel *A, int i, int j) {
    const Disp a = get(A, i);
    put(A, i, get(A, j));
    put(A, j, a);
}

// Tests dt as well: (0, 0, 0, 1) is a displacement in time, not the origin.
bool isOrigin(Disp d) { return d.dx == 0 && d.dy == 0 && d.dz == 0 && d.dt == 0; }

// Widened before multiplying, since the square of an int component beyond 46340 no longer fits an
// int.
long long sqLength(Disp d) {
    return static_cast<long long>(d.dx) * d.dx + static_cast<long long>(d.dy) * d.dy +
           static_cast<long long>(d.dz) * d.dz + static_cast<long long>(d.dt) * d.dt;
}

// Visits the grid z (outermost), y, x, t (innermost), every axis from lo to hi, and hands each
// candidate to emit. Relations are sized by a counting pass over the same order that fills them.
template <typename Emit>
void enumerate(Range z, Range y, Range x, Range t, Emit &&emit) {
    // Raster order when t is fixed at 0: for a 3 x 3 box the first displacement is (-1, -1), the
    // second (0, -1), and the origin lands at index 4.
    for (int k = z.lo; k <= z.hi; k++)
        for (int j = y.lo; j <= y.hi; j++)
            for (int i = x.lo; i <= x.hi; i++)
                for (int l = t.lo; l <= t.hi; l++) emit(Disp{i, j, k, l});
}

// Counted in double so that neither hi - lo nor the product of four axes can overflow before
// requireGridFits has judged it.
double valuesIn(Range r) { return r.hi >= r.lo ? static_cast<double>(r.hi) - r.lo + 1.0 : 0.0; }

// Stops under `function` unless a grid of `candidates` displacements can become a relation: a
// relation counts its displacements in an int, and its four arrays must fit in the machine's memory.
// Worked out before the grid is scanned: a grid past these bounds would take minutes to scan before
// its relation could not be made.
void requireGridFits(double candidates, const char *function) {
    // The limit applies to the whole grid, before a ball's corners are cut away. In 2D a radius of
    // 23169 passes (46339 squared is 2147302921), while 23170 is refused (46341 squared is
    // 2147488281).
    if (candidates > INT_MAX)
        vekError("The relation would span %.0f displacements, more than the %d a relation can hold", function,
                 candidates, INT_MAX);
    requireWithinMemory(sizeof(vekAdjRel) + candidates * 4 * sizeof(int), "The relation", function);
}

// The candidates of the grid that `keep` accepts, in enumeration order.
template <typename Keep>
vekAdjRel *collect(Range z, Range y, Range x, Range t, Keep &&keep, const char *function) {
    // keep runs twice per candidate and must answer the same both times: the first pass sizes the
    // arrays and the second writes into them without a bounds check. For a 2D radius of 1 the grid
    // has 9 candidates, of which 5 are kept.
    const double candidates = valuesIn(z) * valuesIn(y) * valuesIn(x) * valuesIn(t);
    requireGridFits(candidates, function);
    // One empty axis makes the product 0, and the result is a valid relation with n = 0 rather
    // than null.
    if (candidates == 0.0) return vekCreateAdjRel(0);
    int n = 0;
    enumerate(z, y, x, t, [&](Disp d) { n += keep(d) ? 1 : 0; });
    vekAdjRel *A = vekCreateAdjRel(n);
    int i = 0;
    enumerate(z, y, x, t, [&](Disp d) {
        if (keep(d)) put(A, i++, d);
    });
    return A;
}

// Moves the first origin to index 0, shifting the displacements before it one place up so that
// their relative order is kept.
void originToFront(vekAdjRel *A) {
    // A relation without an origin is left as it is, and a later duplicate of the origin stays
    // where it was.
    for (int i = 0; i < A->n; i++) {
        if (isOrigin(get(A, i))) {
            // Runs from i downwards so that each entry is copied before it is overwritten; going
            // upwards would smear entry 0 over the whole stretch.
            for (int j = i; j > 0; j--) put(A, j, get(A, j - 1));
            put(A, 0, Disp{0, 0, 0, 0});
            return;
        }
    }
}

// Orders the relation by squared length through the library's quick sort, whose partition
// decides the order among equal lengths (and so the tie order of every forest operator).
void sortByLength(vekAdjRel *A, const char *function) {
    const int n = A->n;
    if (n < 2) return;
    Buffer<float> key(allocArray<float>(static_cast<std::size_t>(n), function));
    Buffer<int> index(allocArray<int>(static_cast<std::size_t>(n), function));
    for (int i = 0; i < n; i++) {
        // Single-precision keys: squared lengths above 2^24 may round to the same key and then
        // count as ties.
        key[i] = static_cast<float>(sqLength(get(A, i)));
        index[i] = i;
    }
    vekFQuickSort(key.get(), index.get(), 0, n - 1, VEK_INCREASING);
    // The displacements are written back from a copy, because index[i] names a position in the
    // unsorted order and put overwrites those positions as the loop goes. In a ball the origin
    // alone has key 0, so it comes first again after sorting.
    AdjRelPtr old(vekCopyAdjacency(A));
    for (int i = 0; i < n; i++) put(A, i, get(old.get(), index[i]));
}

// Extent and squared-length bound of a radius: e = r truncated, R = (int)(r*r + 0.5) with r*r in
// single precision and the half added in double precision.
struct Ball {
    // e bounds the grid on each axis and R bounds the squared length inside it; e = -1 marks a
    // ball without displacements, as the range from -e to e is then empty.
    int e;
    long long R;
};

// The extent and bound of radius r, for a relation whose grid spans the extent over `full` axes and
// half of it (0 to e) over `half` more: r must be a finite number, and the grid must fit a
// relation (requireGridFits) before anything is scanned.
Ball ballOf(float r, int full, int half, const char *function) {
    requireFiniteArg(r, "Radius", function);
    const double e = std::trunc(static_cast<double>(r));
    // Checked while e is still a double, so that the cast to int below sees only an extent known
    // to fit. The max with 0 stops an even power of a negative side from passing as a positive
    // count.
    requireGridFits(std::pow(std::max(2.0 * e + 1.0, 0.0), full) * std::pow(std::max(e + 1.0, 0.0), half), function);
    // A radius of -1 or less has no displacement at all, however far below it lies.
    if (e < 0.0) return Ball{-1, 0};
    // Rounding lets a radius typed as a truncated root still reach its diagonal: 1.4142 squares to
    // about 1.99996, plus 0.5 truncates to R = 2, which keeps (1, 1). A radius of 1.5 gives 2.25 +
    // 0.5, also R = 2, so both yield the full 3 x 3 square.
    const float rr = r * r;
    return Ball{static_cast<int>(e), static_cast<long long>(static_cast<double>(rr) + 0.5)};
}

// dims is 2, 3 or 4, and unused axes are pinned to 0. tsign keeps only dt >= 0 when positive and
// only dt <= 0 when negative; the dt = 0 layer belongs to both halves. The origin is moved to the
// front before sorting, which fixes the sort's input order and with it the order of ties.
vekAdjRel *ball(float r, int dims, int tsign, const char *function) {
    const Ball b = ballOf(r, dims, 0, function);
    const Range full{-b.e, b.e}, none{0, 0};
    const Range z = dims >= 3 ? full : none;
    const Range t = dims >= 4 ? full : none;
    vekAdjRel *A = collect(
        z, full, full, t,
        [&](Disp d) {
            if (sqLength(d) > b.R) return false;
            if (tsign > 0) return d.dt >= 0;
            if (tsign < 0) return d.dt <= 0;
            return true;
        },
        function);
    originToFront(A);
    sortByLength(A, function);
    return A;
}

// Selection sort of positions 1..n-1 by a key: each position takes, by one exchange, the earliest
// strictly smallest key among the positions after it.
template <typename Key, typename Swap>
void selectionSort(int n, Key &&key, Swap &&swap) {
    // Position 0 is never compared or moved, so the origin must already be there. The single
    // exchange can carry the displaced entry past others with an equal key, so ties do not keep
    // their original order.
    for (int j = 1; j < n - 1; j++) {
        int best = j;
        for (int k = j + 1; k < n; k++) {
            if (key(k) < key(best)) best = k;
        }
        if (best != j) swap(j, best);
    }
}

// Truncates, so an even side covers the same range as the next odd one: sides 4 and 5 both give -2
// to 2. Sides 0, 1 and -1 give half 0, that is, the single value 0.
int halfOf(int size) { return size / 2; }

// |v|, saturated so that INT_MIN (which a relation read from a file may hold) does not overflow.
int magnitude(int v) { return static_cast<int>(std::min<long long>(std::llabs(v), INT_MAX)); }

Range span(int size) { return Range{-halfOf(size), halfOf(size)}; }

void requireRates(int sx, int sy, int sz, const char *function) {
    if (sx <= 0 || sy <= 0 || sz <= 0) fatal(function, "Dilation rates must be greater than 1");
}

// Builds the undilated box first and stretches it afterwards, so the rates do not change the
// number of displacements: side 5 at rate 3 gives -6, -3, 0, 3, 6. With origin_first false the
// raster order survives and the origin stays in the middle.
vekAdjRel *dilatedBox(int xsize, int ysize, int zsize, int sx, int sy, int sz, bool origin_first,
                      const char *function) {
    const int sides[] = {xsize, ysize, zsize}, rates[] = {sx, sy, sz};
    for (int a = 0; a < 3; a++) {
        // The farthest displacement is half the side times the rate; testing it in 64 bits first
        // guarantees that the int products below cannot overflow.
        if (static_cast<long long>(halfOf(sides[a])) * rates[a] > INT_MAX)
            vekError("A box of side %d with dilation %d reaches beyond the int range", function, sides[a], rates[a]);
    }
    vekAdjRel *A = collect(
        span(zsize), span(ysize), span(xsize), Range{0, 0}, [](Disp) { return true; }, function);
    for (int i = 0; i < A->n; i++) {
        A->dx[i] *= sx;
        A->dy[i] *= sy;
        A->dz[i] *= sz;
    }
    if (origin_first) originToFront(A);
    return A;
}

// Entry i of the result is the side pixel of entry i of A, so the two can be walked with one
// index. The side pixel is half the displacement scaled by r, plus or minus a perpendicular of
// length r, truncated: for (2, 0) and r = 1 the right side is (1, 1) and the left side (1, -1).
vekAdjRel *sideRelation(const vekAdjRel *A, float r, bool right, const char *function) {
    for (int i = 0; i < A->n; i++) {
        if (A->dz[i] != 0) fatal(function, "It must be a 2D adjacency relation");
    }
    requireFiniteArg(r, "Radius", function);
    // Truncated towards zero; a side pixel must be an int displacement.
    const auto truncated = [&](double v) {
        // Written as a negated comparison so that a NaN is refused too; converting such a value to
        // int would be undefined.
        if (!(std::fabs(v) < 2147483648.0))
            vekError("Side pixels at radius %f reach beyond the int range", function, static_cast<double>(r));
        return static_cast<int>(v);
    };
    AdjRelPtr S(vekCreateAdjRel(A->n));
    for (int i = 0; i < A->n; i++) {
        const int dx = A->dx[i], dy = A->dy[i];
        const float L = static_cast<float>(std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy));
        if (L == 0.0f) continue; // the origin stays (0, 0, 0)
        // Half-length terms in double precision, normal terms in single precision.
        const double hx = dx * 0.5 * static_cast<double>(r);
        const double hy = dy * 0.5 * static_cast<double>(r);
        const double nx = static_cast<double>(dy / L * r);
        const double ny = static_cast<double>(dx / L * r);
        if (right) {
            S->dx[i] = truncated(hx - nx);
            S->dy[i] = truncated(ny + hy);
        } else {
            S->dx[i] = truncated(hx + nx);
            S->dy[i] = truncated(hy - ny);
        }
    }
    return S.release();
}

// -1 when the size cannot be had. The text reader compares its minimum length with this, so any
// count, even 0, is then refused.
long fileSize(std::FILE *f) {
    struct stat st {};
    if (fstat(fileno(f), &st) != 0) return -1;
    return static_cast<long>(st.st_size);
}

// Rounding half away from zero in single precision.
int roundHalfAway(float v) { return static_cast<int>(std::round(v)); }

struct SideOffsets {
    int lx, ly, rx, ry;
};

// The rounded offsets of the left and right side pixels from u; false for a degenerate step.
bool sideOffsets(const vekVoxel *u, const vekVoxel *v, float f, SideOffsets &o) {
    // Unlike sideRelation, the half step is not scaled by f, and the results are rounded instead
    // of truncated. From (0, 0) to (1, 0) with f = 1, the half step 0.5 rounds to 1, giving left
    // (1, -1) and right (1, 1). The z coordinates play no part.
    const int dx = v->x - u->x, dy = v->y - u->y;
    const float L = static_cast<float>(std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy));
    // Equal x and y give length 0, and the division by L below needs this exit.
    if (static_cast<double>(L) <= 1e-7) return false;
    const float fx = 0.5f * static_cast<float>(dx), fy = 0.5f * static_cast<float>(dy);
    const float ny = f * static_cast<float>(dy) / L, nx = f * static_cast<float>(dx) / L;
    o.lx = roundHalfAway(fx + ny);
    o.ly = roundHalfAway(fy - nx);
    o.rx = roundHalfAway(fx - ny);
    o.ry = roundHalfAway(fy + nx);
    return true;
}

// Writes z as 0 and leaves t as the caller had it.
void setXYZ(vekVoxel *w, int x, int y) {
    w->x = x;
    w->y = y;
    w->z = 0;
}

} // namespace
} // namespace vek::detail

namespace vek::detail {

// Runs ballOf for its checks alone and drops the result, so a caller can have a radius refused
// before doing other work.
void requireBallRadius(float r, int dims, const char *function) { ballOf(r, dims, 0, function); }

// Reads from the stream's current position, after the count has been taken by the caller. A
// negative n reads no displacement data and is then refused by vekCreateAdjRel.
vekAdjRel *readAdjRelArrays(std::FILE *fp, int n, const char *function) {
    static_assert(sizeof(int) == 4, "the binary relation form stores int32 displacements");
    const char *const shortMsg[] = {"Error when reading the dx array", "Error when reading the dy array",
                                    "Error when reading the dz array", "Error when reading the dt array"};
    const std::size_t count = static_cast<std::size_t>(n > 0 ? n : 0);
    // Each array is taken whole before the relation is made: readExactly refuses a count that the
    // rest of the file cannot hold before it allocates anything for it.
    Buffer<int> arrays[4];
    for (int k = 0; k < 4; k++) {
        arrays[k].reset(static_cast<int *>(readExactly(fp, count * sizeof(int), function)));
        if (!arrays[k]) fatal(function, shortMsg[k]);
    }
    AdjRelPtr A(vekCreateAdjRel(n));
    int *const dest[] = {A->dx, A->dy, A->dz, A->dt};
    for (int k = 0; k < 4; k++) {
        if (count > 0) std::memcpy(dest[k], arrays[k].get(), count * sizeof(int));
    }
    return A.release();
}

// Writes the count, then the whole dx, dy, dz and dt arrays, in the order readAdjRelArrays takes
// them and in the machine's own byte order: 5 displacements take 4 + 4 * 20 = 84 bytes. Returns
// null on success and otherwise the message for the part that failed, leaving it to the caller to
// stop.
const char *writeAdjRelBinary(const vekAdjRel *A, std::FILE *fp) {
    if (std::fwrite(&A->n, sizeof(int), 1, fp) != 1) return "Error when writing adjacency size";
    const std::size_t n = static_cast<std::size_t>(A->n > 0 ? A->n : 0);
    const int *const arrays[] = {A->dx, A->dy, A->dz, A->dt};
    const char *const shortMsg[] = {"Error when writing dx array", "Error when writing dy array",
                                    "Error when writing dz array", "Error when writing dt array"};
    for (int k = 0; k < 4; k++) {
        if (std::fwrite(arrays[k], sizeof(int), n, fp) != n) return shortMsg[k];
    }
    return nullptr;
}

} // namespace vek::detail

using namespace vek::detail;

extern "C" {

// The displacements start as zeros, and sideRelation and vekExtractAdjacencyShell rely on that for
// origins they never write.
vekAdjRel *vekCreateAdjRel(int n) {
    constexpr const char *fn = "vekCreateAdjRel";
    if (n < 0) fatal(fn, "Cannot allocate memory space");
    vekAdjRel *A = allocArray<vekAdjRel>(1, fn);
    A->n = n;
    A->dx = allocArray<int>(static_cast<std::size_t>(n), fn);
    A->dy = allocArray<int>(static_cast<std::size_t>(n), fn);
    A->dz = allocArray<int>(static_cast<std::size_t>(n), fn);
    A->dt = allocArray<int>(static_cast<std::size_t>(n), fn);
    return A;
}

// Clears the caller's pointer, so a second call through the same variable does nothing; other
// copies of the pointer are left dangling.
void vekDestroyAdjRel(vekAdjRel **A) {
    if (A == nullptr || *A == nullptr) return;
    std::free((*A)->dx);
    std::free((*A)->dy);
    std::free((*A)->dz);
    std::free((*A)->dt);
    std::free(*A);
    *A = nullptr;
}

vekAdjRel *vekCopyAdjacency(const vekAdjRel *A) {
    requireAdjRel(A, "vekCopyAdjacency");
    vekAdjRel *C = vekCreateAdjRel(A->n);
    for (int i = 0; i < A->n; i++) put(C, i, get(A, i));
    return C;
}

vekAdjRel *vekSpheric(float r) { return ball(r, 3, 0, "vekSpheric"); }
vekAdjRel *vekCircular(float r) { return ball(r, 2, 0, "vekCircular"); }
vekAdjRel *vekHyperSpheric(float r) { return ball(r, 4, 0, "vekHyperSpheric"); }
vekAdjRel *vekSemiHyperSpheric(float r, bool positive) {
    return ball(r, 4, positive ? 1 : -1, "vekSemiHyperSpheric");
}

// Halves the ball along one axis and keeps the cutting plane itself: direction >= 0 takes 0 to e,
// a negative one -e to 0. An axis other than x, y or z gives the full ball. Ties are ordered by
// selectionSort here, not by the quick sort that ball uses, so the two orders may differ.
vekAdjRel *vekHemispheric(float r, char axis, int direction) {
    constexpr const char *fn = "vekHemispheric";
    const bool halved = axis == 'x' || axis == 'y' || axis == 'z';
    const Ball b = ballOf(r, halved ? 2 : 3, halved ? 1 : 0, fn);
    const Range full{-b.e, b.e};
    const Range half = direction >= 0 ? Range{0, b.e} : Range{-b.e, 0};
    Range x = full, y = full, z = full;
    if (axis == 'x') x = half;
    else if (axis == 'y') y = half;
    else if (axis == 'z') z = half;
    vekAdjRel *A = collect(
        z, y, x, Range{0, 0}, [&](Disp d) { return sqLength(d) <= b.R; }, fn);
    originToFront(A);
    selectionSort(
        A->n, [&](int i) { return sqLength(get(A, i)); }, [&](int i, int j) { swapDisp(A, i, j); });
    return A;
}

// Orders the disk by direction, starting at (-1, 0) and turning clockwise when y points down.
// Radius 1 gives (0, 0), (-1, 0), (0, -1), (1, 0), (0, 1).
vekAdjRel *vekClockCircular(float r) {
    constexpr const char *fn = "vekClockCircular";
    const Ball b = ballOf(r, 2, 0, fn);
    const Range full{-b.e, b.e};
    vekAdjRel *A = collect(
        Range{0, 0}, full, full, Range{0, 0}, [&](Disp d) { return sqLength(d) <= b.R; }, fn);
    const int n = A->n;
    for (int i = 0; i < n; i++) {
        if (isOrigin(get(A, i))) {
            swapDisp(A, 0, i);
            break;
        }
    }
    Buffer<float> angle(allocArray<float>(static_cast<std::size_t>(n), fn));
    Buffer<float> length(allocArray<float>(static_cast<std::size_t>(n), fn));
    constexpr double kPi = 3.141592653589793;
    for (int i = 0; i < n; i++) {
        const int dx = A->dx[i], dy = A->dy[i];
        // The int sum cannot overflow: the grid check keeps the extent at 23169 or less, so
        // squared lengths stay near 5.4e8 at most.
        length[i] = std::sqrt(static_cast<float>(dx * dx + dy * dy));
        if (dx == 0 && dy == 0) continue; // the origin: angle 0, length 0
        // Both components are negated so that (-1, 0) gets angle 0; (0, -1) then gets 90, (1, 0)
        // gets 180, and (0, 1) gets -90, which becomes 270.
        float a = static_cast<float>(std::atan2(static_cast<double>(-dy), static_cast<double>(-dx)) * 180.0 / kPi);
        if (a < 0.0f) a += 360.0f;
        angle[i] = a;
    }
    // Angle and length must travel with their displacement, as the sorts read the keys by position
    // after each exchange.
    auto swapAll = [&](int i, int j) {
        swapDisp(A, i, j);
        std::swap(angle[i], angle[j]);
        std::swap(length[i], length[j]);
    };
    if (n > 2) {
        selectionSort(n, [&](int i) { return angle[i]; }, swapAll);
        // Along one direction, nearer displacements first.
        for (int j = 1; j < n - 1; j++) {
            // Only entries of exactly equal angle are exchanged, so this pass cannot undo the
            // angular order made above.
            int best = j;
            for (int k = j + 1; k < n; k++) {
                if (length[k] < length[best] && angle[k] == angle[best]) best = k;
            }
            if (best != j) swapAll(j, best);
        }
    }
    return A;
}

// Keeps the origin and one displacement of each opposite pair, so that an undirected edge is met
// once. The test is the sign of a raster offset in a cube of side 2r + 1: for r = 1, (-1, 1, 0)
// gives 3 - 1 = 2 and stays, while (1, -1, 0) would give -2. The order by length is inherited from
// the ball.
vekAdjRel *vekSphericEdges(float r) {
    AdjRelPtr S(ball(r, 3, 0, "vekSphericEdges"));
    const float b = 2.0f * r + 1.0f;
    auto keep = [&](int i) {
        return static_cast<float>(S->dz[i]) * b * b + static_cast<float>(S->dy[i]) * b + static_cast<float>(S->dx[i]) >=
               0.0f;
    };
    int n = 0;
    for (int i = 0; i < S->n; i++) n += keep(i) ? 1 : 0;
    vekAdjRel *E = vekCreateAdjRel(n);
    for (int i = 0, j = 0; i < S->n; i++) {
        if (keep(i)) put(E, j++, Disp{S->dx[i], S->dy[i], S->dz[i], 0});
    }
    return E;
}

// Keeps what lies between r * r and the rounded bound of the ball, a very thin ring. Radius 2
// keeps the 4 displacements of squared length 4 out of 13; radius 1.5 keeps none, as 2.25 exceeds
// the ball's bound of 2.
vekAdjRel *vekCircularEdges(float r) {
    AdjRelPtr C(ball(r, 2, 0, "vekCircularEdges"));
    const float rr = r * r;
    auto keep = [&](int i) { return static_cast<float>(sqLength(get(C.get(), i))) >= rr; };
    int n = 0;
    for (int i = 0; i < C->n; i++) n += keep(i) ? 1 : 0;
    vekAdjRel *E = vekCreateAdjRel(n);
    for (int i = 0, j = 0; i < C->n; i++) {
        if (keep(i)) put(E, j++, Disp{C->dx[i], C->dy[i], C->dz[i], 0});
    }
    return E;
}

vekAdjRel *vekRectangular(int xsize, int ysize) {
    return dilatedBox(xsize, ysize, 1, 1, 1, 1, true, "vekRectangular");
}

vekAdjRel *vekCuboid(int xsize, int ysize, int zsize) {
    return dilatedBox(xsize, ysize, zsize, 1, 1, 1, true, "vekCuboid");
}

// With t innermost, the displacements in time of one spatial position are adjacent in the list,
// apart from the origin, which is moved to the front.
vekAdjRel *vekHyperCuboid(int xsize, int ysize, int zsize, int tsize) {
    vekAdjRel *A = collect(
        span(zsize), span(ysize), span(xsize), span(tsize), [](Disp) { return true; }, "vekHyperCuboid");
    originToFront(A);
    return A;
}

vekAdjRel *vekRectangularWithDilation(int xsize, int ysize, int sx, int sy) {
    requireRates(sx, sy, 1, "vekRectangularWithDilation");
    return dilatedBox(xsize, ysize, 1, sx, sy, 1, true, "vekRectangularWithDilation");
}

vekAdjRel *vekCuboidWithDilation(int xsize, int ysize, int zsize, int sx, int sy, int sz) {
    requireRates(sx, sy, sz, "vekCuboidWithDilation");
    return dilatedBox(xsize, ysize, zsize, sx, sy, sz, true, "vekCuboidWithDilation");
}

// Leaves the origin in its raster place, so that entry i matches entry i of a kernel stored row by
// row.
vekAdjRel *vekRectangularWithDilationForConv(int xsize, int ysize, int sx, int sy) {
    requireRates(sx, sy, 1, "vekRectangularWithDilationForConv");
    return dilatedBox(xsize, ysize, 1, sx, sy, 1, false, "vekRectangularWithDilationForConv");
}

vekAdjRel *vekCuboidWithDilationForConv(int xsize, int ysize, int zsize, int sx, int sy, int sz) {
    requireRates(sx, sy, sz, "vekCuboidWithDilationForConv");
    return dilatedBox(xsize, ysize, zsize, sx, sy, sz, false, "vekCuboidWithDilationForConv");
}

vekAdjRel *vekCross(int xsize, int ysize) {
    // Negative sizes give empty arms.
    const int hx = halfOf(xsize), hy = std::max(halfOf(ysize), 0);
    // Counted in 64 bits, as two long arms can add up to more than an int. The origin comes from
    // the horizontal arm alone, which is why the vertical arm is filled in two parts around it; a
    // 3 x 3 cross ends as (0, 0), (-1, 0), (1, 0), (0, -1), (0, 1).
    const long long count = (hx >= 0 ? 2LL * hx + 1 : 0) + 2LL * hy;
    requireGridFits(static_cast<double>(count), "vekCross");
    vekAdjRel *A = vekCreateAdjRel(static_cast<int>(count));
    int i = 0;
    for (int dx = -hx; dx <= hx; dx++) put(A, i++, Disp{dx, 0, 0, 0});
    for (int dy = -hy; dy <= -1; dy++) put(A, i++, Disp{0, dy, 0, 0});
    for (int dy = 1; dy <= hy; dy++) put(A, i++, Disp{0, dy, 0, 0});
    originToFront(A);
    return A;
}

vekAdjRel *vekRightSide(const vekAdjRel *A, float r) {
    requireAdjRel(A, "vekRightSide");
    return sideRelation(A, r, true, "vekRightSide");
}

vekAdjRel *vekLeftSide(const vekAdjRel *A, float r) {
    requireAdjRel(A, "vekLeftSide");
    return sideRelation(A, r, false, "vekLeftSide");
}

// Both bounds are inclusive and compared as squares, so their signs do not matter. dt is ignored
// in the test and comes out as 0.
vekAdjRel *vekExtractAdjacencyShell(const vekAdjRel *A, double inner, double outer, bool keep_origin) {
    requireAdjRel(A, "vekExtractAdjacencyShell");
    const double lo = inner * inner, hi = outer * outer;
    auto inShell = [&](int i) {
        const double s = static_cast<double>(static_cast<long long>(A->dx[i]) * A->dx[i] +
                                             static_cast<long long>(A->dy[i]) * A->dy[i] +
                                             static_cast<long long>(A->dz[i]) * A->dz[i]);
        return lo <= s && s <= hi;
    };
    bool has_origin = false;
    int count = 0;
    for (int i = 0; i < A->n; i++) {
        has_origin = has_origin || (A->dx[i] == 0 && A->dy[i] == 0 && A->dz[i] == 0);
        count += inShell(i) ? 1 : 0;
    }
    // The origin needs its own slot only when the inner bound shuts it out; with inner near 0 it
    // passes inShell by itself, whatever keep_origin says. For a 2D disk of radius 2, inner 1.5
    // and outer 2 keep 4 displacements, or 5 with the origin.
    const bool origin_first = keep_origin && !vekAlmostZero(inner) && has_origin;
    vekAdjRel *S = vekCreateAdjRel(count + (origin_first ? 1 : 0));
    int j = origin_first ? 1 : 0;
    for (int i = 0; i < A->n; i++) {
        if (inShell(i)) put(S, j++, Disp{A->dx[i], A->dy[i], A->dz[i], 0});
    }
    originToFront(S);
    return S;
}

// Paints A into a grid and keeps the displacements with at least one neighbour under B that is
// unpainted. Without B the neighbours are the 4 or 6 nearest, depending on whether A has any dz.
// For a 2D disk of radius 1 only the origin is interior, so the other 4 are returned.
vekAdjRel *vekAdjacencyBoundaries(const vekAdjRel *A, const vekAdjRel *B) {
    constexpr const char *fn = "vekAdjacencyBoundaries";
    requireAdjRel(A, fn);
    requireAdjRelOrNull(B, fn);
    const bool is3D = vekIsAdjRel3D(A);
    AdjRelPtr N(B != nullptr ? vekCopyAdjacency(B) : (is3D ? vekSpheric(1.0f) : vekCircular(1.0f)));
    // The grid must hold every displacement of A, so it is sized from the farthest one (the last
    // one in relations sorted by length, but not in the clock disk, for one).
    float L = 0.0f;
    for (int i = 0; i < A->n; i++) {
        const double s = static_cast<double>(static_cast<long long>(A->dx[i]) * A->dx[i] +
                                             static_cast<long long>(A->dy[i]) * A->dy[i] +
                                             static_cast<long long>(A->dz[i]) * A->dz[i]);
        L = std::max(L, static_cast<float>(std::sqrt(s)));
    }
    // Three times the reach leaves room on both sides of the centre h: with reach 2 the side is 6,
    // h is 3, and the coordinates run from 1 to 5. So cell never returns -1 for a displacement of
    // A itself.
    const double side = std::max(1.0, static_cast<double>(std::ceil(L)) * 3.0);
    if (side * side * (is3D ? side : 1.0) > 1e12) fatal(fn, "Cannot allocate memory space");
    const long long S = static_cast<long long>(side);
    const long long h = S / 2;
    const long long planes = is3D ? S : 1;
    const long long zc = is3D ? h : 0;
    Buffer<unsigned char> grid(allocArray<unsigned char>(static_cast<std::size_t>(S * S * planes), fn));
    // -1 stands for a position beyond the grid, which cannot belong to A and so counts as
    // unpainted below.
    auto cell = [&](long long x, long long y, long long z) -> long long {
        if (x < 0 || x >= S || y < 0 || y >= S || z < 0 || z >= planes) return -1;
        return x + S * (y + S * z);
    };
    for (int i = 0; i < A->n; i++) grid[cell(h + A->dx[i], h + A->dy[i], zc + A->dz[i])] = 1;
    Buffer<int> boundary(allocArray<int>(static_cast<std::size_t>(A->n), fn));
    int count = 0;
    for (int i = 0; i < A->n; i++) {
        // Starts at 1 on the assumption that N holds the origin at index 0; a relation in another
        // order would have its first real neighbour ignored.
        for (int j = 1; j < N->n; j++) {
            const long long c =
                cell(h + A->dx[i] + N->dx[j], h + A->dy[i] + N->dy[j], zc + A->dz[i] + N->dz[j]);
            if (c < 0 || grid[c] == 0) {
                boundary[count++] = i;
                break;
            }
        }
    }
    vekAdjRel *R = vekCreateAdjRel(count);
    for (int k = 0; k < count; k++) {
        // The result lists the boundary in the reverse of A's order, so for a relation sorted by
        // length the farthest come first.
        const int i = boundary[count - 1 - k];
        put(R, k, Disp{A->dx[i], A->dy[i], A->dz[i], 0});
    }
    return R;
}

// The largest absolute shift per axis, 0 for an empty relation. dt is not considered.
void vekMaxAdjShifts(const vekAdjRel *A, int *dx, int *dy, int *dz) {
    requireAdjRel(A, "vekMaxAdjShifts");
    requireArg(dx, "dx", "vekMaxAdjShifts");
    requireArg(dy, "dy", "vekMaxAdjShifts");
    requireArg(dz, "dz", "vekMaxAdjShifts");
    int bx = 0, by = 0, bz = 0;
    for (int i = 0; i < A->n; i++) {
        bx = std::max(bx, magnitude(A->dx[i]));
        by = std::max(by, magnitude(A->dy[i]));
        bz = std::max(bz, magnitude(A->dz[i]));
    }
    *dx = bx;
    *dy = by;
    *dz = bz;
}

bool vekIsAdjRel3D(const vekAdjRel *A) {
    requireAdjRel(A, "vekIsAdjRel3D");
    int bx, by, bz;
    vekMaxAdjShifts(A, &bx, &by, &bz);
    return bz > 0;
}

vekVoxel vekGetAdjacentVoxel(const vekAdjRel *A, vekVoxel u, int adj) {
    requireAdjRel(A, "vekGetAdjacentVoxel");
    if (adj < 0 || adj >= A->n)
        vekError("Invalid displacement %d of a relation of %d", "vekGetAdjacentVoxel", adj, A->n);
    return adjacentVoxel(A, u, adj);
}

// Turns displacements into differences of linear voxel index, so that a neighbour costs one
// addition. The tables must reach entries 2 * by and 2 * bz. The differences carry no border test:
// the caller must keep to voxels at least bx, by and bz away from the edges or check for itself.
vekFastAdjRel *vekCreateFastAdjRel(const vekAdjRel *A, const int *tby, const int *tbz) {
    constexpr const char *fn = "vekCreateFastAdjRel";
    requireAdjRel(A, fn);
    requireArg(tby, "Row table", fn);
    requireArg(tbz, "Slice table", fn);
    vekFastAdjRel *F = allocArray<vekFastAdjRel>(1, fn);
    F->n = A->n;
    F->dq = allocArray<int>(static_cast<std::size_t>(std::max(A->n, 0)), fn);
    vekMaxAdjShifts(A, &F->bx, &F->by, &F->bz);
    // Shifting by the largest displacement keeps the table indices from going negative;
    // subtracting the centre takes the shift out again. With rows of 10 and bx = by = 1, (-1, 1,
    // 0) gives 0 + 20 - 11 = 9, one row down and one pixel back.
    const int centre = F->bx + tby[F->by] + tbz[F->bz];
    for (int i = 0; i < A->n; i++) {
        F->dq[i] = (F->bx + A->dx[i]) + tby[F->by + A->dy[i]] + tbz[F->bz + A->dz[i]] - centre;
    }
    return F;
}

void vekDestroyFastAdjRel(vekFastAdjRel **F) {
    if (F == nullptr || *F == nullptr) return;
    std::free((*F)->dq);
    std::free(*F);
    *F = nullptr;
}

// The text form: the count on one line, then one line of dx dy dz dt per displacement, as
// vekReadAdjRel expects. A null relation writes no file.
void vekWriteAdjRel(const vekAdjRel *A, const char *path) {
    requireAdjRelOrNull(A, "vekWriteAdjRel");
    if (A == nullptr) return;
    requireArg(path, "Pathname", "vekWriteAdjRel");
    OutputFile f(path);
    if (!f) vekError("Unable to open file: %s", "vekWriteAdjRel", systemReason(f.error()));
    std::fprintf(f.get(), "%d\n", A->n);
    for (int i = 0; i < A->n; i++) std::fprintf(f.get(), "%d %d %d %d\n", A->dx[i], A->dy[i], A->dz[i], A->dt[i]);
    // A failed print leaves the stream's error flag set: commit sees it.
    commitWritten(f, true, path, "vekWriteAdjRel");
}

void vekPrintAdjRel(const vekAdjRel *A) {
    requireAdjRelOrNull(A, "vekPrintAdjRel");
    if (A == nullptr) return;
    std::printf("%d\n", A->n);
    for (int i = 0; i < A->n; i++) std::printf("%d %d %d %d\n", A->dx[i], A->dy[i], A->dz[i], A->dt[i]);
}

// Fields may be separated by any white space, since that is how the scan format treats blanks;
// what follows the last displacement is not looked at.
vekAdjRel *vekReadAdjRel(const char *path) {
    constexpr const char *fn = "vekReadAdjRel";
    requireArg(path, "Pathname", fn);
    FilePtr f(vek::detail::openStream(path, "r"));
    if (!f) fatal(fn, "Unable to open file");
    int n = 0;
    if (std::fscanf(f.get(), "%d", &n) != 1) fatal(fn, "Reading error");
    // Every line holds four numbers and three separators at least: a count the file cannot hold is
    // refused before anything is allocated for it.
    if (n < 0 || static_cast<long long>(n) * 7 > fileSize(f.get())) fatal(fn, "Reading error");
    AdjRelPtr A(vekCreateAdjRel(n));
    for (int i = 0; i < n; i++) {
        if (std::fscanf(f.get(), "%d %d %d %d", &A->dx[i], &A->dy[i], &A->dz[i], &A->dt[i]) != 4) {
            fatal(fn, "Reading error");
        }
    }
    return A.release();
}

// Does nothing when either argument is null. Of the writer's message only success or failure
// reaches commitWritten.
void vekWriteAdjRelBinFile(const vekAdjRel *A, const char *path) {
    constexpr const char *fn = "vekWriteAdjRelBinFile";
    requireAdjRelOrNull(A, fn);
    if (A == nullptr || path == nullptr) return;
    OutputFile f(path);
    if (!f) vekError("Unable to open file: %s", fn, systemReason(f.error()));
    commitWritten(f, writeAdjRelBinary(A, f.get()) == nullptr, path, fn);
}

vekAdjRel *vekReadAdjRelBinFile(const char *path) {
    constexpr const char *fn = "vekReadAdjRelBinFile";
    if (path == nullptr) {
        vekWarning("Pathname of the Adjacency Relation is NULL. Returning a NULL pointer", fn);
        return nullptr;
    }
    FilePtr f(vek::detail::openStream(path, "rb"));
    if (!f) fatal(fn, "Unable to open file");
    int n = 0;
    // Only the sign is checked here; a count too large for the file is caught by readExactly in
    // readAdjRelArrays.
    if (std::fread(&n, sizeof(int), 1, f.get()) != 1 || n < 0) fatal(fn, "Error when reading the Adj. Relation size");
    return readAdjRelArrays(f.get(), n, fn);
}

// Numbers the 8 neighbours of u in the plane from 1 at (1, -1), clockwise when y points down: (1,
// 0) is 2, (0, 1) is 4, (-1, 0) is 6, (0, -1) is 8. The same position gives 0, and a step beyond
// one pixel gives VEK_NIL. z is not compared.
int vek6NeighborsClockFromLeft(const vekVoxel *u, const vekVoxel *v) {
    requireArg(u, "First Voxel", "vek6NeighborsClockFromLeft");
    requireArg(v, "Second Voxel", "vek6NeighborsClockFromLeft");
    static constexpr int kCode[9] = {7, 6, 5, 8, 0, 4, 1, 2, 3};
    const int a = v->x - u->x, b = v->y - u->y;
    if (a < -1 || a > 1 || b < -1 || b > 1) return VEK_NIL;
    return kCode[3 * (a + 1) + (b + 1)];
}

// When u and v share x and y there is no direction to turn from, and both side pixels fall on u's
// position.
void vekSidePixels(const vekVoxel *u, const vekVoxel *v, vekVoxel *left, vekVoxel *right, float f) {
    requireArg(u, "First Voxel", "vekSidePixels");
    requireArg(v, "Second Voxel", "vekSidePixels");
    requireArg(left, "Left Voxel", "vekSidePixels");
    requireArg(right, "Right Voxel", "vekSidePixels");
    SideOffsets o{};
    if (!sideOffsets(u, v, f, o)) {
        setXYZ(left, u->x, u->y);
        setXYZ(right, u->x, u->y);
        return;
    }
    // u is read again for the right pixel after left has been written, so left must not point to
    // u.
    setXYZ(left, u->x + o.lx, u->y + o.ly);
    setXYZ(right, u->x + o.rx, u->y + o.ry);
}

void vekSidePixelsWithJitter(const vekVoxel *u, const vekVoxel *v, int jitter, vekVoxel *left, vekVoxel *right,
                             float f) {
    requireArg(u, "First Voxel", "vekSidePixelsWithJitter");
    requireArg(v, "Second Voxel", "vekSidePixelsWithJitter");
    requireArg(left, "Left Voxel", "vekSidePixelsWithJitter");
    requireArg(right, "Right Voxel", "vekSidePixelsWithJitter");
    // The jitter is a divisor in the remainder below, so 0 has to be stopped here.
    if (jitter < 1) fatal("vekSidePixelsWithJitter", "The jitter must be at least 1");
    SideOffsets o{};
    if (!sideOffsets(u, v, f, o)) {
        setXYZ(left, u->x, u->y);
        setXYZ(right, u->x, u->y);
        return;
    }
    // Only the sign of the offset counts; its size is replaced by a random step of 0 to jitter -
    // 1. With jitter 3, an offset of 5 from base 10 gives 10, 11 or 12. A zero offset stays put
    // and draws no random number.
    auto moved = [&](int base, int offset) {
        if (offset == 0) return base;
        const int step = static_cast<int>(random() % jitter);
        return offset > 0 ? base + step : base - step;
    };
    // The draws come in the order right x, right y, left x, left y; changing it would change the
    // results for a given random seed.
    const int rx = moved(u->x, o.rx);
    const int ry = moved(u->y, o.ry);
    const int lx = moved(u->x, o.lx);
    const int ly = moved(u->y, o.ly);
    setXYZ(right, rx, ry);
    setXYZ(left, lx, ly);
}

} // extern "C"
