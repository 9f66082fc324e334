/* Adjacency relations: the neighbourhoods that image operators walk.
 *
 * A relation is a list of n integer displacements (dx[i], dy[i], dz[i], dt[i]). The standard
 * constructors put the origin at index 0 and order the rest by increasing length (balls and disks),
 * by angle (the clock disk) or in enumeration order (boxes, crosses); the two boxes made for
 * convolution keep plain raster order with the origin in the middle. Forest operators resolve ties
 * in this order, so every constructor's order is fixed and reproducible.
 *
 * Every constructor returns a new relation owned by the caller, released with vekDestroyAdjRel.
 * Relations are only read after construction and may be shared by OpenMP workers. */
#ifndef VEK_ADJACENCY_H
#define VEK_ADJACENCY_H

#include "vekBasicDataTypes.h"
#include "vekDefs.h"

VEK_BEGIN_DECLS

#ifndef VEK_NIL
/* No element. */
#define VEK_NIL -1
#endif

typedef struct vekAdjRel {
    int *dx; /* n displacements, one component per array */
    int *dy;
    int *dz;
    int *dt; /* 0 except in the four-dimensional constructors */
    int n;
} vekAdjRel;

/* A relation as voxel-index offsets for one image geometry. dq[i] is valid at every voxel whose
 * coordinates lie at least bx, by, bz inside the domain on each axis. */
typedef struct vekFastAdjRel {
    int n;
    int *dq;
    int bx, by, bz; /* largest absolute dx, dy, dz of the relation */
} vekFastAdjRel;

/* A relation of n zero displacements. */
VEK_API vekAdjRel *vekCreateAdjRel(int n);
/* Frees the arrays and the record and sets *A to null; a null A or *A, and a zero-filled record,
 * are accepted. */
VEK_API void vekDestroyAdjRel(vekAdjRel **A);
/* Deep copy of A, dt included. */
VEK_API vekAdjRel *vekCopyAdjacency(const vekAdjRel *A);

/* Balls and disks of radius r: every displacement whose squared length is at most
 * (int)(r*r + 0.5), the origin first, the rest by increasing length. r <= -1 gives an empty
 * relation, -1 < r < 1 the origin alone. */
VEK_API vekAdjRel *vekSpheric(float r);    /* 3-D */
VEK_API vekAdjRel *vekCircular(float r);   /* 2-D, dz = 0 */
VEK_API vekAdjRel *vekHyperSpheric(float r); /* 4-D */
/* 4-D half ball: dt >= 0 when positive, dt <= 0 otherwise. */
VEK_API vekAdjRel *vekSemiHyperSpheric(float r, bool positive);
/* 3-D half ball: the coordinate of axis 'x', 'y' or 'z' runs over [0, e] when direction >= 0 and
 * over [-e, 0] otherwise (e = r truncated); any other axis character gives the whole ball. */
VEK_API vekAdjRel *vekHemispheric(float r, char axis, int direction);
/* 2-D disk, the origin first, then clockwise on screen (y down) from the left neighbour, and along
 * one direction by increasing length. */
VEK_API vekAdjRel *vekClockCircular(float r);
/* The origin and one displacement of each opposite pair of vekSpheric(r): every undirected edge
 * once. */
VEK_API vekAdjRel *vekSphericEdges(float r);
/* The displacements of vekCircular(r) whose squared length is at least r*r (single precision). */
VEK_API vekAdjRel *vekCircularEdges(float r);

/* Boxes: a size s spans -(s/2)..s/2 (so an even size gives s + 1 values; 0 and 1 give 0 alone).
 * Enumeration with x fastest (t fastest in 4-D), then the origin moved to index 0. */
VEK_API vekAdjRel *vekRectangular(int xsize, int ysize);
VEK_API vekAdjRel *vekCuboid(int xsize, int ysize, int zsize);
VEK_API vekAdjRel *vekHyperCuboid(int xsize, int ysize, int zsize, int tsize);
/* Boxes whose components are multiplied by the dilation rates (>= 1; 0 or less is a fatal error). */
VEK_API vekAdjRel *vekRectangularWithDilation(int xsize, int ysize, int sx, int sy);
VEK_API vekAdjRel *vekCuboidWithDilation(int xsize, int ysize, int zsize, int sx, int sy, int sz);
/* The same in plain raster order: the first displacement is the box's corner and the origin sits
 * in the middle. */
VEK_API vekAdjRel *vekRectangularWithDilationForConv(int xsize, int ysize, int sx, int sy);
VEK_API vekAdjRel *vekCuboidWithDilationForConv(int xsize, int ysize, int zsize, int sx, int sy, int sz);
/* 2-D cross: the horizontal arm, then the vertical arm without its centre; the origin first. */
VEK_API vekAdjRel *vekCross(int xsize, int ysize);

/* For each arc of the planar relation A (in A's order), the pixel r units to the right (left) of
 * the arc's midpoint scaled by r; the origin maps to the origin. A with some dz != 0 is a fatal
 * error. */
VEK_API vekAdjRel *vekRightSide(const vekAdjRel *A, float r);
VEK_API vekAdjRel *vekLeftSide(const vekAdjRel *A, float r);

/* The displacements of A whose squared length lies between inner^2 and outer^2, in A's order; the
 * origin, when present in the result, is moved to index 0. With keep_origin set, a nonzero inner
 * radius and A holding the origin, the origin is put first and the shell follows. */
VEK_API vekAdjRel *vekExtractAdjacencyShell(const vekAdjRel *A, double inner, double outer, bool keep_origin);

/* The displacements of A that have a neighbour (through B's displacements 1..n-1, or the unit ball
 * or disk when B is null) outside A, the last of A first. */
VEK_API vekAdjRel *vekAdjacencyBoundaries(const vekAdjRel *A, const vekAdjRel *B);

/* Largest absolute dx, dy and dz of A (0 for an empty relation); dt is ignored. */
VEK_API void vekMaxAdjShifts(const vekAdjRel *A, int *dx, int *dy, int *dz);
/* True when some dz of A is nonzero. */
VEK_API bool vekIsAdjRel3D(const vekAdjRel *A);
/* u plus displacement adj of A (all four components); no range check. */
VEK_API vekVoxel vekGetAdjacentVoxel(const vekAdjRel *A, vekVoxel u, int adj);

/* Voxel-index offsets of A for an image with offset tables tby and tbz. Precondition: the image is
 * at least as large as the relation's box, i.e. tby holds at least 2*by + 1 and tbz at least
 * 2*bz + 1 entries (bx, by, bz from vekMaxAdjShifts); the tables alone cannot tell. Released with
 * vekDestroyFastAdjRel. */
VEK_API vekFastAdjRel *vekCreateFastAdjRel(const vekAdjRel *A, const int *tby, const int *tbz);
/* Frees dq and the record and sets *F to null; null is ignored. */
VEK_API void vekDestroyFastAdjRel(vekFastAdjRel **F);

/* Text form: "n\n", then "dx dy dz dt\n" per displacement. A null A writes (prints) nothing.
 * Paths are plain strings. */
VEK_API void vekWriteAdjRel(const vekAdjRel *A, const char *path);
VEK_API void vekPrintAdjRel(const vekAdjRel *A);
VEK_API vekAdjRel *vekReadAdjRel(const char *path);
/* Binary form, host byte order: int32 n, then the n dx, dy, dz and dt values (4 + 16 n bytes).
 * The writer writes nothing for a null A or path; the reader warns and returns null for a null
 * path. */
VEK_API void vekWriteAdjRelBinFile(const vekAdjRel *A, const char *path);
VEK_API vekAdjRel *vekReadAdjRelBinFile(const char *path);

/* Position code of u around v (u equal or 8-adjacent to v): 0 the same voxel, then clockwise on
 * screen 1 lower left, 2 left, 3 upper left, 4 up, 5 upper right, 6 right, 7 lower right, 8 down;
 * z and t are ignored. VEK_NIL (-1) for a u that is not 8-adjacent to v. */
VEK_API int vek6NeighborsClockFromLeft(const vekVoxel *u, const vekVoxel *v);

/* The voxels beside the midpoint of the step from u to v, f units along its normal, on its left
 * and on its right on screen (z = 0; t of the outputs untouched). When u and v coincide both are
 * (u.x, u.y, 0). */
VEK_API void vekSidePixels(const vekVoxel *u, const vekVoxel *v, vekVoxel *left, vekVoxel *right, float f);
/* As vekSidePixels, but each output coordinate is u's coordinate moved by random() mod jitter in
 * the direction of the corresponding offset (draws in the order right x, right y, left x, left y,
 * only for nonzero offsets). Uses the process-wide generator. A jitter below 1 is a fatal error. */
VEK_API void vekSidePixelsWithJitter(const vekVoxel *u, const vekVoxel *v, int jitter, vekVoxel *left,
                                     vekVoxel *right, float f);

VEK_END_DECLS

#endif
