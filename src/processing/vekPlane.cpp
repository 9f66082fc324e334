/*
 * Holds a plane as a reference point and a normal vector: it is built from defaults, from three
 * points or voxels, or from a JSON file, then moved, turned and measured against. Distances, sides
 * and the bias are dot products with the stored normal, so they scale with its length.
 * vekSetPlaneOrient, and vekRotatePlane through it, store a unit normal; planes built from points
 * can keep the length of the cross product, and a plane read from a file keeps the normal written
 * there. The caller owns the record it gets and releases it with vekDestroyPlane.
 */
#include "vekPlane.h"

#include <cmath>
#include <cstdlib>
#include <memory>

#include "core/detail/checks.hpp"
#include "core/detail/dict.hpp"
#include "core/detail/format.hpp"
#include "core/detail/linalg.hpp"
#include "core/detail/memory.hpp"
#include "vekCommon.h"
#include "vekDialog.h"
#include "vekDict.h"
#include "vekDir.h"
#include "vekJson.h"
#include "vekMatrixOps.h"
#include "vekString.h"

namespace vek::detail {
namespace {

// Takes components rather than points, so that float points and voxels, whose differences need 64
// bits, share one formula.
vekVector cross(float ax, float ay, float az, float bx, float by, float bz) {
    return vekVector{ay * bz - az * by, az * bx - ax * bz, ax * by - ay * bx};
}

// (P2 - P1) x (P3 - P1) in float.
vekVector crossOfPoints(vekPoint P1, vekPoint P2, vekPoint P3) {
    return cross(P2.x - P1.x, P2.y - P1.y, P2.z - P1.z, P3.x - P1.x, P3.y - P1.y, P3.z - P1.z);
}

bool almostZeroVector(vekVector v) { return vekAlmostZero(v.x) && vekAlmostZero(v.y) && vekAlmostZero(v.z); }

// normal . (P - pos), in float.
float signedDistance(const vekPlane *plane, float x, float y, float z) {
    // Positive on the side the normal points to. With normal (0, 0, 2) and pos z = 1, a point at z
    // = 4 gives 6: the true distance 3 times the normal's length.
    return plane->normal.x * (x - plane->pos.x) + plane->normal.y * (y - plane->pos.y) +
           plane->normal.z * (z - plane->pos.z);
}

int sideOf(float s) {
    // Rounding rarely leaves an exact zero, so values closer than 1e-7 count as on the plane.
    if (std::fabs(s) < 1e-7f) return 0;
    return s > 0.0f ? 1 : -1;
}

// Stores the normal as given; a caller that needs unit length must normalise it first.
vekPlane *newPlane(vekPoint pos, vekVector normal, const char *function) {
    vekPlane *plane = allocArray<vekPlane>(1, function);
    plane->pos = pos;
    plane->normal = normal;
    return plane;
}

void requireJsonPath(const PathBuffer &path, const char *function) {
    if (!vekEndsWith(path.text, ".json")) vekError("Pathname %s is not a json file", function, path.text);
}

// The new array belongs to the caller; vekWritePlane puts it into its dictionary.
vekDblArray *threeNumbers(double a, double b, double c, const char *function) {
    vekDblArray *arr = vekCreateDblArray(3);
    if (arr == nullptr) fatal(function, "Cannot allocate memory space");
    arr->val[0] = a;
    arr->val[1] = b;
    arr->val[2] = c;
    return arr;
}

// The array of reals under key; fewer than three numbers would leave the plane half read.
const double *threeNumbersOf(vekDict *dict, const char *key, const PathBuffer &path, const char *function) {
    // The pointer returned is the array's own storage, not a copy, so its numbers must be read
    // while the dictionary is alive.
    const vekDblArray *arr = vekGetGValFromDict(vekInitStrGVal(key), dict, VEK_TYPE_DBL_ARRAY).dbl_array_val;
    if (arr == nullptr || arr->n < 3 || arr->val == nullptr) vekError("Invalid plane file %s", function, path.text);
    return arr->val;
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

vekPlane *vekCreatePlane(void) {
    return newPlane(vekPoint{0.0f, 0.0f, 0.0f}, vekVector{0.0f, 0.0f, 1.0f}, "vekCreatePlane");
}

// Takes the address of the caller's pointer to null it, which makes a second call on the same
// variable do nothing.
void vekDestroyPlane(vekPlane **plane) {
    if (plane == nullptr || *plane == nullptr) return;
    std::free(*plane);
    *plane = nullptr;
}

void vekSetPlanePos(vekPlane *plane, float x, float y, float z) {
    requireArg(plane, "Plane", "vekSetPlanePos");
    plane->pos = vekPoint{x, y, z};
}

// Stores the direction at unit length: (0, 3, 4) has n = 5 and becomes (0, 0.6, 0.8). A zero
// vector has no direction and would divide by zero, hence the fatal error.
void vekSetPlaneOrient(vekPlane *plane, float nx, float ny, float nz) {
    constexpr const char *fn = "vekSetPlaneOrient";
    requireArg(plane, "Plane", fn);
    const float n = std::sqrt(nx * nx + ny * ny + nz * nz);
    if (n == 0.0f) fatal(fn, "There is no orientation");
    plane->normal = vekVector{nx / n, ny / n, nz / n};
}

void vekTranslatePlane(vekPlane *plane, float tx, float ty, float tz) {
    requireArg(plane, "Plane", "vekTranslatePlane");
    plane->pos.x += tx;
    plane->pos.y += ty;
    plane->pos.z += tz;
}

// Turns only the normal; the reference point stays, so the plane pivots about it. Going through
// vekSetPlaneOrient restores unit length, so rounding does not build up over repeated rotations.
void vekRotatePlane(vekPlane *plane, char axis, float theta) {
    requireArg(plane, "Plane", "vekRotatePlane");
    const MatrixOwner R(vekRotationMatrix(axis, theta));
    const vekVector n = vekTransformVector(R.get(), plane->normal);
    vekSetPlaneOrient(plane, n.x, n.y, n.z);
}

// Returns null after a warning when the points are collinear, so callers must test the result. The
// order of the points sets the direction of the normal: (0,0,0), (2,0,0), (0,2,0) give (0, 0, 4),
// and swapping the last two flips its sign. The length, twice the triangle's area, is kept.
vekPlane *vekDefinePlaneFromPoints(vekPoint P1, vekPoint P2, vekPoint P3) {
    constexpr const char *fn = "vekDefinePlaneFromPoints";
    const vekVector c = crossOfPoints(P1, P2, P3);
    if (almostZeroVector(c)) {
        vekWarning("Collinear points were found.", fn);
        return nullptr;
    }
    const vekPoint centroid{(P1.x + P2.x + P3.x) / 3.0f, (P1.y + P2.y + P3.y) / 3.0f, (P1.z + P2.z + P3.z) / 3.0f};
    return newPlane(centroid, c, fn);
}

// Voxel form of vekDefinePlaneFromPoints: it also returns null for collinear input, but without a
// warning.
vekPlane *vekDefinePlaneFromVoxels(vekVoxel P1, vekVoxel P2, vekVoxel P3) {
    constexpr const char *fn = "vekDefinePlaneFromVoxels";
    // Differences in 64 bits, so that voxels far apart cannot wrap.
    const auto diff = [](int a, int b) { return static_cast<float>(static_cast<long long>(a) - b); };
    const vekVector c = cross(diff(P2.x, P1.x), diff(P2.y, P1.y), diff(P2.z, P1.z), diff(P3.x, P1.x),
                              diff(P3.y, P1.y), diff(P3.z, P1.z));
    if (almostZeroVector(c)) return nullptr;
    // Adds in double, since the sum of three large int coordinates could overflow an int.
    const auto mean = [](int a, int b, int c3) {
        return static_cast<float>((static_cast<double>(a) + b + c3) / 3.0);
    };
    return newPlane(vekPoint{mean(P1.x, P2.x, P3.x), mean(P1.y, P2.y, P3.y), mean(P1.z, P2.z, P3.z)}, c, fn);
}

// Anchors the plane at P1 instead of the centroid and always returns a record, with no test for
// collinear points. Without normalize the normal keeps the length of the cross product.
vekPlane *vekGetPlaneFrom3Points(bool normalize, vekPoint P1, vekPoint P2, vekPoint P3) {
    vekVector c = crossOfPoints(P1, P2, P3);
    if (normalize) c = vekNormalizeVector(c);
    return newPlane(P1, c, "vekGetPlaneFrom3Points");
}

int vekPlaneSide(const vekPlane *plane, vekPoint P) {
    requireArg(plane, "Plane", "vekPlaneSide");
    return sideOf(signedDistance(plane, P.x, P.y, P.z));
}

int vekPlaneSideVoxel(const vekPlane *plane, vekVoxel P) {
    requireArg(plane, "Plane", "vekPlaneSideVoxel");
    return sideOf(signedDistance(plane, static_cast<float>(P.x), static_cast<float>(P.y), static_cast<float>(P.z)));
}

float vekDistPlanePoint(const vekPlane *plane, vekPoint P) {
    requireArg(plane, "Plane", "vekDistPlanePoint");
    return signedDistance(plane, P.x, P.y, P.z);
}

float vekDistPlaneVoxel(const vekPlane *plane, vekVoxel P) {
    requireArg(plane, "Plane", "vekDistPlaneVoxel");
    return signedDistance(plane, static_cast<float>(P.x), static_cast<float>(P.y), static_cast<float>(P.z));
}

// The d of normal . P + d = 0. Normal (0, 0, 1) through z = 5 gives d = -5.
float vekGetBiasFromPlane(const vekPlane *plane) {
    requireArg(plane, "Plane", "vekGetBiasFromPlane");
    return -(plane->normal.x * plane->pos.x + plane->normal.y * plane->pos.y + plane->normal.z * plane->pos.z);
}

// Solves the plane equation for x at the given y and z. It divides by normal.x, so the plane must
// not be parallel to the x axis.
vekPoint vekGetPointFromYZPlaneProjection(const vekPlane *plane, float y, float z) {
    requireArg(plane, "Plane", "vekGetPointFromYZPlaneProjection");
    const float d = vekGetBiasFromPlane(plane);
    return vekPoint{-(plane->normal.y * y + plane->normal.z * z + d) / plane->normal.x, y, z};
}

// A null plane writes nothing. The missing parent folder is made before the file is written, and
// the two keys must match those vekReadPlane looks up.
void vekWritePlane(const vekPlane *plane, const char *format, ...) {
    constexpr const char *fn = "vekWritePlane";
    if (plane == nullptr) return;
    requireArg(format, "Pathname", fn);
    PathBuffer path;
    VEK_FORMAT_PATH(path, fn, format);
    requireJsonPath(path, fn);

    const Buffer<char> parent(vekParentDir(path.text));
    if (!vekDirExists("%s", parent.get())) vekMakeDir(parent.get());

    DeepDictPtr dict(vekCreateDictWithApproxSize(2));
    vekDblArray *normal = threeNumbers(plane->normal.x, plane->normal.y, plane->normal.z, fn);
    vekInsertKeyValIntoDict(vekInitStrGVal("normal"), vekInitDblArrayGVal(normal), dict.get());
    vekDblArray *pos = threeNumbers(plane->pos.x, plane->pos.y, plane->pos.z, fn);
    vekInsertKeyValIntoDict(vekInitStrGVal("reference-point"), vekInitDblArrayGVal(pos), dict.get());
    // The path is passed as an argument of "%s", so a percent sign in it is not taken for a
    // conversion.
    vekWriteJson(dict.get(), "%s", path.text);
}

vekPlane *vekReadPlane(const char *format, ...) {
    constexpr const char *fn = "vekReadPlane";
    requireArg(format, "Pathname", fn);
    PathBuffer path;
    VEK_FORMAT_PATH(path, fn, format);
    requireJsonPath(path, fn);

    // Owns the arrays that normal and pos point into, so it has to live until newPlane has
    // received the converted values.
    DeepDictPtr dict(vekReadJson("%s", path.text));
    const double *normal = threeNumbersOf(dict.get(), "normal", path, fn);
    const double *pos = threeNumbersOf(dict.get(), "reference-point", path, fn);
    return newPlane(vekPoint{static_cast<float>(pos[0]), static_cast<float>(pos[1]), static_cast<float>(pos[2])},
                    vekVector{static_cast<float>(normal[0]), static_cast<float>(normal[1]),
                              static_cast<float>(normal[2])},
                    fn);
}

} // extern "C"
