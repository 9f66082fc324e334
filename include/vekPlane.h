/* Planes in 3-D space: a reference point and a normal, with the small geometry that slicing,
 * reslicing, the cut-plane search and the projections along a plane rely on, and a JSON file form.
 *
 * A plane is the set of points P with normal . (P - pos) = 0. Coordinates are floats; angles are
 * in degrees. vekCreatePlane, vekSetPlaneOrient, vekRotatePlane and vekGetPlaneFrom3Points with
 * normalize set leave a unit normal; the other constructors and vekReadPlane store the normal as
 * computed or read, so the side test only uses its direction while the signed distance is scaled
 * by its length. Planes are plain records without locks. Failures are fatal (vekError) and name
 * the reporting function. */
#ifndef VEK_PLANE_H
#define VEK_PLANE_H

#include "vekBasicDataTypes.h"
#include "vekDefs.h"

VEK_BEGIN_DECLS

/* One heap record owned by whoever made it; callers read normal and write pos directly. */
typedef struct vekPlane {
    vekPoint pos;     /* reference point */
    vekVector normal; /* normal vector */
} vekPlane;

/* New plane at (0, 0, 0) with normal (0, 0, 1); released with vekDestroyPlane. */
VEK_API vekPlane *vekCreatePlane(void);

/* Frees the plane and sets *plane to null; a null address or pointer does nothing. */
VEK_API void vekDestroyPlane(vekPlane **plane);

/* pos = (x, y, z). */
VEK_API void vekSetPlanePos(vekPlane *plane, float x, float y, float z);

/* normal = (nx, ny, nz) divided by its length (computed in float); a length of exactly 0 is the
 * fatal error "There is no orientation". */
VEK_API void vekSetPlaneOrient(vekPlane *plane, float nx, float ny, float nz);

/* pos += (tx, ty, tz). */
VEK_API void vekTranslatePlane(vekPlane *plane, float tx, float ty, float tz);

/* Turns the normal by theta degrees about the axis (0 X, 1 Y, 2 Z; vekRotationMatrix) and makes it
 * unit again through vekSetPlaneOrient; pos is unchanged. About X, (y, z) goes to
 * (y cos - z sin, y sin + z cos). */
VEK_API void vekRotatePlane(vekPlane *plane, char axis, float theta);

/* New plane through three points: pos their centroid, normal (P2 - P1) x (P3 - P1), not made unit.
 * When every component of the normal is almost zero (vekAlmostZero) the warning "Collinear points
 * were found." is printed and null is returned. */
VEK_API vekPlane *vekDefinePlaneFromPoints(vekPoint P1, vekPoint P2, vekPoint P3);

/* The same for three voxels (integer differences, centroid in double stored as float); collinear
 * voxels give null without a warning. */
VEK_API vekPlane *vekDefinePlaneFromVoxels(vekVoxel P1, vekVoxel P2, vekVoxel P3);

/* New plane with pos = P1 and normal (P2 - P1) x (P3 - P1), made unit (vekNormalizeVector) when
 * normalize is set. No collinearity test: collinear points give a zero normal. */
VEK_API vekPlane *vekGetPlaneFrom3Points(bool normalize, vekPoint P1, vekPoint P2, vekPoint P3);

/* 0 when P lies on the plane (|normal . (P - pos)| < 1e-7, in float), 1 on the side the normal
 * points to, -1 on the other. */
VEK_API int vekPlaneSide(const vekPlane *plane, vekPoint P);
/* The same for the voxel's x, y, z taken as floats. */
VEK_API int vekPlaneSideVoxel(const vekPlane *plane, vekVoxel P);

/* normal . (P - pos): signed, positive on the normal's side, scaled by the normal's length. */
VEK_API float vekDistPlanePoint(const vekPlane *plane, vekPoint P);
/* The same for a voxel. */
VEK_API float vekDistPlaneVoxel(const vekPlane *plane, vekVoxel P);

/* The bias d = -(normal . pos), so that the plane is normal . P + d = 0. */
VEK_API float vekGetBiasFromPlane(const vekPlane *plane);

/* The point of the plane with the given y and z: x = -(normal.y y + normal.z z + d) / normal.x, d
 * the bias. The division is not guarded: a plane parallel to the X axis gives an infinite or
 * undefined x. */
VEK_API vekPoint vekGetPointFromYZPlaneProjection(const vekPlane *plane, float y, float z);

/* Writes the plane as the JSON object {"normal": [nx, ny, nz], "reference-point": [x, y, z]}
 * (ten decimals per number) at the printf-style path, creating its missing parent directories. A
 * path that does not end with ".json" is the fatal error "Pathname %s is not a json file". A null
 * plane writes nothing. */
VEK_API void vekWritePlane(const vekPlane *plane, const char *format, ...) VEK_PRINTF(2, 3);

/* New plane read from the JSON file at the printf-style path: the first three numbers of "normal"
 * (not made unit) and of "reference-point". Fatal: a path not ending with ".json" (as the writer),
 * a missing key or one that is not an array of reals (the dictionary's error: the array's first
 * number must be written with a fraction), and an array of fewer than three numbers ("Invalid
 * plane file %s"). Released with vekDestroyPlane. */
VEK_API vekPlane *vekReadPlane(const char *format, ...) VEK_PRINTF(1, 2);

VEK_END_DECLS

#endif
