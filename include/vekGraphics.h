/* 3-D rendering: a graphical context around a float scene (with optional object labels), the Phong
 * shading model with a depth cue, a table of unit normals indexed by quantised direction, surface
 * normals stored as table indices, a voxel opacity map, the viewing direction, and the renderers:
 * surface rendering of labelled objects by ray casting (with precomputed normals, or through hit
 * buffers with normals estimated on the rendered image) or by front-to-back voxel splatting, and
 * volume rendering of the scene by ray casting through the opacity map.
 *
 * Geometry. D, the diagonal of an image, is round(sqrt(xsize^2 + ysize^2 + zsize^2)) (the sum in
 * integers, the root in float, rounding half away from zero). Rendered images are D x D x 1, one
 * pixel per ray. The view maps a scene point to an image point by T2 R T1: T1 moves the scene's
 * centre (X/2, Y/2, Z/2) (halves as size * 0.5) to the origin, R = Ry(spin) Rx(tilt) turns it
 * (vekRotationMatrix, degrees) and T2 moves the origin to (D/2, D/2, D/2) (D/2 in integers). The
 * ray of pixel (u, v) = (i mod D, i div D) starts at the image point (u, v, -D * 0.5) and runs
 * along the image's +z axis; it is clipped to the scene box, rounded to voxels, and walked one
 * voxel at a time along its major axis.
 *
 * Normals point from bright to dark (outwards for bright objects): one int per voxel indexes the
 * 65161-entry table, 0 meaning no normal. Surface renders are colour images (YCbCr at 8 bits, pixels
 * whose ray misses the scene at Y 0 and neutral chroma 128); the volume render is a grey image of
 * values 0..255.
 *
 * A context owns everything it points to (vekDestroyGraphicalContext). Failures are fatal (vekError)
 * and name the reporting function; a context is never left half-updated by a failing call, since
 * every check precedes every change. Contexts are plain records without locks. */
#ifndef VEK_GRAPHICS_H
#define VEK_GRAPHICS_H

#include "vekBasicDataTypes.h"
#include "vekDefs.h"
#include "vekFImage.h"
#include "vekImage.h"
#include "vekMatrix.h"
#include "vekAdjacency.h"
#include "vekBoundingBox.h"
#include "vekColor.h"
#include "vekDataSet.h"
#include "vekLabeledSet.h"
#include "vekRoi.h"
#include "vekSet.h"

VEK_BEGIN_DECLS

/* Number of entries of the normal table. */
#define VEK_NORMAL_TABLE_SIZE 65161

/* Colour, opacity and visibility of one object (each float in [0, 1], visibility 0 or 1). */
typedef struct vekObjectAttributes {
    float opacity;
    float red;
    float green;
    float blue;
    char visibility;
} vekObjectAttributes;

/* Shading parameters: reflections ka, kd, ks (defaults 0.1, 0.7, 0.2), specular exponent ns (5.0),
 * the normal table, and the depth cue Idist[i] = 0.8 (ndists - i) / ndists + 0.2 for
 * i < ndists = 2 D + 1, D the scene's diagonal. */
typedef struct vekPhongModel {
    float ka;
    float kd;
    float ks;
    float ns;
    vekVector *normal_table;
    float *Idist;
    int ndists;
} vekPhongModel;

/* Front-to-back traversal of the scene from one octant: steps dx, dy, dz (+1 or -1), start
 * coordinates xo, yo, zo, end coordinates xf, yf, zf (exclusive). Octant o reverses x when bit 0 is
 * set, y when bit 1 is set, z when bit 2 is set. */
typedef struct vekFTBaccess {
    int dx, dy, dz;
    int xo, yo, zo;
    int xf, yf, zf;
} vekFTBaccess;

/* The viewing direction: the 4 x 4 matrices scene_to_image (T2 R T1), image_to_scene (its inverse),
 * rotation R = Ry(spin) Rx(tilt) and inv_rotation = Rx(-tilt) Ry(-spin); the scene axis closest to
 * the viewing direction (0, 1, 2); the scene corner nearest to the viewer (octant 0..7); the eight
 * traversal orders; and V, the direction towards the viewer used for shading (scene coordinates in
 * ray-casting mode, image coordinates (0, 0, -1) in splatting mode). */
typedef struct vekViewDir {
    vekMatrix *scene_to_image;
    vekMatrix *image_to_scene;
    vekMatrix *rotation;
    vekMatrix *inv_rotation;
    int principal_axis;
    int nearest_octant;
    vekFTBaccess *ftb;
    vekVector V;
} vekViewDir;

/* One face of the scene box: its centre and its outward unit normal. */
typedef struct vekFace {
    vekPoint pos;
    vekVector normal;
} vekFace;

/* Per pixel: depth (FLT_MAX when empty), the transparency still left along the ray (1.0 when
 * empty), the hit voxel and its object (-1 when empty). */
typedef struct vekSRBuffers {
    float depth;
    float opacity;
    int voxel;
    int object;
} vekSRBuffers;

/* The state the renderers share. attributes has nobjs + 1 entries (0 the background), sr_buffers
 * one per pixel of the rendered image; both, label and border are null without labels. normal and
 * opacity are null until computed. faces holds six faces. */
typedef struct vekGraphicalContext {
    vekObjectAttributes *attributes;
    int nobjs;
    float overall_opacity;
    char projection_mode; /* 0 ray casting, 1 splatting */
    vekPhongModel *phong;
    vekViewDir *view;
    vekSRBuffers *sr_buffers;
    vekFImage *scene;
    vekImage *label;
    vekImage *border;
    vekFace *faces;
    vekImage *normal;
    vekFImage *opacity;
} vekGraphicalContext;

/* ---- The context ---- */

/* New context over a copy of scene, viewed at tilt = spin = 0 in ray-casting mode. With a label
 * image (may be null): copies of the labels and of their object borders (vekObjectBorders over
 * vekSpheric(1.0), labels kept, image frame included), one attribute entry per label 0..max (objects
 * white, opaque and visible, the background zero and invisible) and the SR buffers. label must have
 * the scene's domain and no negative label. Released with vekDestroyGraphicalContext. */
VEK_API vekGraphicalContext *vekCreateGraphicalContext(const vekFImage *scene, const vekImage *label);

/* Releases the context and everything it owns and sets *gc to null; a null context prints the
 * warning "Graphical context is already NULL". */
VEK_API void vekDestroyGraphicalContext(vekGraphicalContext **gc);

/* New Phong model with the defaults, the normal table and the depth cue for the scene's diagonal;
 * released with vekDestroyPhongModel. */
VEK_API vekPhongModel *vekCreatePhongModel(const vekFImage *scene);

/* Frees the model with its table and depth cue and sets *phong to null; null does nothing. */
VEK_API void vekDestroyPhongModel(vekPhongModel **phong);

/* New normal table of VEK_NORMAL_TABLE_SIZE vectors (free()): entry 0 is (0, 0, 0); for elevation
 * e = -90..90 and azimuth a = 0..359 degrees, entry 1 + a + 360 (e + 90) is
 * (cos e cos a, cos e sin a, sin e). */
VEK_API vekVector *vekCreateNormalTable(void);

/* The table index of the unit vector N: 0 for (0, 0, 0) and for a vector with a non-finite
 * component; otherwise a + 360 e + 32401, e the elevation asin(N.z) (N.z clamped to [-1, 1]) and a
 * the azimuth atan2(N.y, N.x) in degrees, each truncated toward zero, a made non-negative. */
VEK_API int vekGetNormalIndex(vekVector N);

/* New attribute array of max(label) + 1 entries (free()); *nobjs = max(label). A negative label is
 * fatal. */
VEK_API vekObjectAttributes *vekCreateObjectAttributes(const vekImage *label, int *nobjs);

/* New array (free()) of D x D empty SR buffers, D the label image's diagonal. */
VEK_API vekSRBuffers *vekCreateSRBuffers(const vekImage *label);

/* Fills the context's six faces from the scene's sizes (allocated when absent). */
VEK_API void vekSetSceneFaces(vekGraphicalContext *gc);

/* Allocates the view's eight front-to-back orders from the scene's sizes (the view is required). */
VEK_API void vekSetFTBaccess(vekGraphicalContext *gc);

/* (Re)builds the view for tilt and spin in degrees: the matrices, V for the current projection
 * mode, the principal axis and the nearest octant; the traversal orders are kept. */
VEK_API void vekSetViewDir(vekGraphicalContext *gc, float tilt, float spin);

/* Sets the projection mode (0 ray casting, 1 splatting) and the shading vector V. */
VEK_API void vekSetProjectionMode(vekGraphicalContext *gc, char mode);

/* Object setters. Objects are 1..nobjs ("Invalid object"); colours and opacities lie in [0, 1]
 * ("Invalid color value", "Invalid opacity value"); a visibility above 1 is "Invalid visibility
 * value". Setting an opacity recomputes overall_opacity, the product of the objects' opacities. */
VEK_API void vekSetObjectColor(vekGraphicalContext *gc, int object, float red, float green, float blue);
VEK_API void vekSetObjectOpacity(vekGraphicalContext *gc, int object, float opacity);
VEK_API void vekSetObjectVisibility(vekGraphicalContext *gc, int object, char visibility);

/* Set ka, kd and ks when value lies in [0, 1]; other values are ignored without a message. */
VEK_API void vekSetAmbientReflection(vekGraphicalContext *gc, float value);
VEK_API void vekSetDiffuseReflection(vekGraphicalContext *gc, float value);
VEK_API void vekSetSpecularReflection(vekGraphicalContext *gc, float value);

/* The voxel opacity map (created with zeros when absent; other voxels keep their values): where the
 * scene lies in [minval, maxval] and e = grad - thres > 0, opacity = (1 - e / (M - thres)) *
 * max_opacity, M the maximum of grad, so the opacity falls from max_opacity just above the
 * threshold to 0 at M. A negative thres becomes the integer part of 0.9 vekOtsu(grad). grad must
 * have the scene's domain. Parallel over the voxels. */
VEK_API void vekSetSceneOpacity(vekGraphicalContext *gc, const vekImage *grad, int thres, float minval, float maxval,
                                float max_opacity);

/* Scene normals where the opacity is positive (opacity required: "Set scene opacity first"): the
 * unit gradient sum over vekSpheric(3.0) of (scene[q] - scene[p]) d / |d|, negated; other voxels get
 * index 0. Replaces the normal image. Parallel over the voxels. */
VEK_API void vekSetSceneNormal(vekGraphicalContext *gc);

/* Normals on the objects' border voxels (labels required: "Object labels are required"), whose
 * opacity becomes 1 (every other voxel 0): method 1 from the interior shell distance map
 * (vekShellDistTrans over vekSpheric(sqrt 3), depth 5), any other method from the scene, summed over
 * the same-label neighbours within vekSpheric(5.0) and negated. Replaces the normal and opacity
 * images. */
VEK_API void vekSetObjectNormal(vekGraphicalContext *gc, char method);

/* ka + Idist[dist] (kd c + ks r^ceil(ns)), c = N . V (0 when c < 1e-7), r = 2c^2 - 1 (its power 0
 * when r <= 1e-7). N is in V's frame; p is not used. The depth index is clamped to the table. */
VEK_API float vekPhongShading(const vekGraphicalContext *gc, int p, vekVector N, float dist);

/* Idist[dist] when N . V > 1e-7, else 0. */
VEK_API float vekDepthShading(const vekGraphicalContext *gc, int p, vekVector N, float dist);

/* ---- Renderers ---- */

/* New D x D colour image of the objects' surfaces (objects required: "There are no objects for
 * visualization"). Without normals: ray casting through the hit buffers (a context in splatting
 * mode is switched to ray casting with the warning "Changing projection mode to ray casting");
 * with normals: splatting or ray casting as the projection mode says. */
VEK_API vekImage *vekSurfaceRender(vekGraphicalContext *gc);

/* New D x D grey image of the scene by volume ray casting (opacity required: "Set opacity scene");
 * computes scene normals when absent and switches splatting mode to ray casting with the warning
 * "Changing projection mode to ray casting". */
VEK_API vekImage *vekVolumeRender(vekGraphicalContext *gc);

/* Surface ray casting. With normals: each pixel accumulates the Phong-shaded colours of the
 * successive objects met along its ray (vekSurfaceShadingAlongRay). Without normals (overall
 * opacity 1 required: "Semi-transparent objects require to set object normals"): the SR buffers are
 * reset and filled with each ray's first visible border voxel, then shaded with normals estimated
 * on the hit buffers (vekRenderFromSRBuffers). Parallel over the pixels. */
VEK_API vekImage *vekSurfaceRenderingByRayCasting(vekGraphicalContext *gc);

/* Front-to-back splatting of the visible border voxels with normals (overall opacity exactly 1
 * required); the SR buffers are reset first and hold each pixel's remaining transparency. */
VEK_API vekImage *vekSurfaceRenderingBySplatting(vekGraphicalContext *gc);

/* Volume ray casting through the opacity map and the normals (both required). Parallel over the
 * pixels. */
VEK_API vekImage *vekVolumeRenderingByRayCasting(vekGraphicalContext *gc);

/* True when the ray P0 + lambda dir meets the scene box (lambda max > lambda min over the faces
 * whose hit point rounds inside the scene); *P1 and *Pn receive the rounded entry and exit points,
 * or (0, 0, 0) on a miss. */
VEK_API bool vekIntersectionPoints(const vekGraphicalContext *gc, vekPoint *P1, vekPoint *Pn, vekPoint P0,
                                   vekVector dir);

/* The colour accumulated along the ray from P1 to Pn (depths measured from P0), searching the
 * displacements of A (the origin and the six face neighbours in the renderers) around each step for
 * a border voxel of an object not met yet; each channel in [0, 1]. Normals required. */
VEK_API void vekSurfaceShadingAlongRay(const vekGraphicalContext *gc, float *R, float *G, float *B,
                                       const vekAdjRel *A, vekPoint P0, vekPoint P1, vekPoint Pn);

/* The first border voxel of a visible object with positive opacity found under A along the ray
 * (voxel, depth from P0, object), or -1, FLT_MAX, -1. */
VEK_API void vekVoxelInfoByRayCasting(const vekGraphicalContext *gc, int *voxel, float *depth, int *object,
                                      const vekAdjRel *A, vekPoint P0, vekPoint P1, vekPoint Pn);

/* The shaded opacity accumulated along the ray (opacity map and normals required). */
VEK_API void vekVolumeShadingAlongRay(const vekGraphicalContext *gc, float *value, vekPoint P0, vekPoint P1,
                                      vekPoint Pn);

/* Colours into image (D x D, with chroma planes) the pixels whose SR buffer holds a voxel, with
 * normals estimated by vekObjectNormalOnTheFly over vekClockCircular(3.0). */
VEK_API void vekRenderFromSRBuffers(const vekGraphicalContext *gc, vekImage *image);

/* The unit normal of the surface seen at the pixel, from the hit voxels of the same object within
 * 10 voxels at the pixels around it under the 2-D relation A: the mean cross product of consecutive
 * offsets, negated; (0, 0, 0) with fewer than three such pixels or without a hit at the pixel. */
VEK_API vekVector vekObjectNormalOnTheFly(const vekGraphicalContext *gc, const vekImage *image, int pixel,
                                          const vekAdjRel *A);

/* Empties every SR buffer. */
VEK_API void vekResetSRBuffers(vekGraphicalContext *gc);

/* The opacity interpolated at P (trilinear; the nearest voxel's when a corner leaves the scene),
 * from the opacity map or else from the objects' opacities ("Cannot interpolate opacities" without
 * either). */
VEK_API float vekOpacityValueAtPoint(const vekGraphicalContext *gc, vekPoint P);

/* The normal interpolated at P as vekOpacityValueAtPoint does, not made unit (normals required). */
VEK_API vekVector vekNormalVectorAtPoint(const vekGraphicalContext *gc, vekPoint P);

/* Splats the voxel projected at P into the pixels ((int)x, (int)y), ((int)(x + 1), (int)y),
 * ((int)x, (int)(y + 1)), ((int)(x + 1), (int)(y + 1)) of image that still have transparency: each
 * is set to the voxel's object colour times shade * 255 * transparency, which then drops by
 * (1 - opacity). */
VEK_API void vekVoxelSplatting(vekGraphicalContext *gc, vekImage *image, int voxel, vekPoint P, float shade,
                               float opacity);

/* ---- Drawing, colourising and legends ----
 *
 * Colours are YCbCr (vekColor val[0] = Y, val[1] = Cb, val[2] = Cr; alpha is not read). Painting a
 * voxel writes Y into val and the chroma into the Cb and Cr planes (their low 16 bits). A brush B is
 * an adjacency relation: painting it at u paints u + each of its displacements (the origin only if
 * B has it), skipping those outside the domain. normvalue, unless given, is
 * vekNormalizationValue(vekMaximumValue(img)), taken before anything is painted.
 *
 * A grey image drawn on in colour first gets both chroma planes set to a neutral value, normvalue / 2
 * unless a function says otherwise (127 for 8-bit images). Operators named Draw... paint into the
 * image they are given; vekDrawPath, vekGraphicImage, the colourisers, the plots and the polygon mask
 * return new images (vekDestroyImage). Every check comes before anything is painted; failures are
 * fatal and name the function. Nothing is locked: do not draw into one image from two threads. */

/* A polyline of npoints real points (not owned by the drawing operators). */
typedef struct vekCurve {
    vekPoint *points;
    int npoints;
} vekCurve;

/* Paints the brush B at u with the colour; u itself must lie in the domain ("Point is outside the
 * image domain"). A grey img gets chroma normvalue / 2 (the argument's). */
VEK_API void vekDrawPoint(vekImage *img, vekVoxel u, vekColor color, const vekAdjRel *B, int normvalue);
/* Blends the colour into the brush voxels in RGB (at normvalue): each channel becomes
 * trunc(old (1 - alpha) + colour alpha). Same checks as vekDrawPoint. */
VEK_API void vekDrawPointAlpha(vekImage *img, vekVoxel u, vekColor color, const vekAdjRel *B, float alpha,
                               int normvalue);
/* The brush at every voxel (index) of S; S may be null (empty). Every element must be a voxel of
 * img ("Point is outside the image domain"). */
VEK_API void vekDrawPoints(vekImage *img, const vekSet *S, vekColor color, const vekAdjRel *B);
/* The brush at every point of the curve, coordinates truncated toward zero (each inside the
 * domain). */
VEK_API void vekDrawCurve(vekImage *img, const vekCurve *curve, vekColor color, const vekAdjRel *B);
/* A straight segment from u1 to u2 (both in the domain, else "Line has end point(s) outside the image
 * domain"): a digital differential analyser along the major axis (ties to the earlier axis x, y,
 * z), |major difference| + 1 brushes at the running position rounded half away from zero. */
VEK_API void vekDrawLine(vekImage *img, vekVoxel u1, vekVoxel u2, vekColor color, const vekAdjRel *B);
/* A segment by midpoint subdivision: each end is painted when it lies in the domain; only when both
 * do, the integer midpoint of each pair is painted and the halves subdivided until the pair's
 * distance is at most 1.5 or the midpoint equals one of its ends. */
VEK_API void vekDrawLineRecursive(vekImage *img, vekVoxel u1, vekVoxel u2, vekColor color, const vekAdjRel *B);
/* New image: vekGraphicImage(img) with the brush painted along the predecessor path from voxel last
 * back to its root (pred value -1), in the RGB colour (r, g, b) in [0, 1] scaled to the copy's
 * maximum. last = -1 paints nothing. pred must have img's domain; a predecessor outside [-1, n) or
 * a cycle is "Invalid predecessor map". img is not changed. */
VEK_API vekImage *vekDrawPath(const vekImage *img, const vekImage *pred, int last, float r, float g, float b,
                              const vekAdjRel *B);
/* New image: img normalised to [0, normvalue] (vekNormalize), with chroma normvalue / 2 when it has
 * no chroma planes. */
VEK_API vekImage *vekGraphicImage(const vekImage *img);
/* Paints every seed voxel (no brush) in the colour of its label from a new random table of
 * vekNumberOfLabels(S) + 1 colours (vekCreateRandomColorTable: reseeds the generator from the clock,
 * so the colours change from call to call). Seeds must be voxels of img with labels >= 0. */
VEK_API void vekDrawSeeds(vekImage *img, const vekLabeledSet *S);
/* The brush at each seed: label 1 in the colour, other labels in (Y, normvalue - Cb, normvalue - Cr). */
VEK_API void vekDrawBinaryLabeledSeeds(vekImage *img, const vekLabeledSet *S, vekColor color, const vekAdjRel *B);
/* The brush at every nonzero voxel of bin (img's domain: "Images must have the same domain").
 * Parallel. */
VEK_API void vekDrawObject(vekImage *img, const vekImage *bin, vekColor color, const vekAdjRel *B);
/* Resets all chroma to normvalue / 2 (also of a colour image), then paints the brush at every root
 * p (root[p] = p). root must have img's domain. Parallel. */
VEK_API void vekDrawRoots(vekImage *img, const vekImage *root, vekColor color, const vekAdjRel *B);
/* The brush at every voxel p of a label border under A: some neighbour p + A[j] inside the domain
 * has another label (background included, so both sides are painted). A relation of fewer than two
 * displacements paints every voxel of nonzero label. label must have img's domain ("Images must
 * have the same domain"). Parallel. */
VEK_API void vekDrawBorders(vekImage *img, const vekImage *label, const vekAdjRel *A, vekColor color,
                            const vekAdjRel *B);
/* Colours every voxel of label l > 0 with cmap's colour l: blended in RGB with weight alpha when fill
 * is true, and in full colour when A is given (may be null) and one of its neighbours (the first
 * displacement skipped) inside the domain has another label. A grey img first gets chroma
 * 2^depth / 2 (128 for 8 bits). cmap must hold a colour for the largest label. Parallel. */
VEK_API void vekDrawLabels(vekImage *img, const vekImage *label_img, const vekColorTable *cmap, const vekAdjRel *A,
                           bool fill, float alpha);
/* The border of the inclusive box bb with the brush A (begin and end must be voxels of img): the
 * four sides in the plane z = 0 for images with zsize < 2, else the twelve edges; with
 * drawCentralPoint, also the brush at vekBoundingBoxCenterVoxel(bb). */
VEK_API void vekDrawBoundingBoxBordersInPlace(vekImage *img, vekBoundingBox bb, vekColor color, const vekAdjRel *A,
                                              bool drawCentralPoint);
VEK_API void vekDrawBoundingBoxBorders2DInPlace(vekImage *img, vekBoundingBox bb, vekColor color,
                                                const vekAdjRel *A, bool drawCentralPoint);
VEK_API void vekDrawBoundingBoxBorders3DInPlace(vekImage *img, vekBoundingBox bb, vekColor color,
                                                const vekAdjRel *A, bool drawCentralPoint);
/* Every box of the array in order ("Bounding box array is empty" for n = 0). */
VEK_API void vekDrawBoundingBoxArrayBordersInPlace(vekImage *img, const vekBoundingBoxArray *bbs, vekColor color,
                                                   const vekAdjRel *A, bool drawCentralPoint);
/* The brush A at every ROI voxel with a neighbour (4 or 6) inside the image that lies outside the
 * ROI; with drawCentralPoint also at vekRoiCenterVoxel. Every ROI voxel must lie in the domain.
 * Parallel. */
VEK_API void vekDrawRoiBordersInPlace(vekImage *img, const vekRoi *roi, vekColor color, const vekAdjRel *A,
                                      bool drawCentralPoint);
/* Every ROI of the array in order ("ROI array is empty" for n = 0). */
VEK_API void vekDrawRoiArrayBordersInPlace(vekImage *img, const vekRoiArray *rois, vekColor color,
                                           const vekAdjRel *A, bool drawCentralPoint);
/* New 8-bit colour image of label's domain: white, each label > 0 in a random colour (labels must
 * be >= 0; the generator is reseeded from the clock). */
VEK_API vekImage *vekColorizeComp(const vekImage *label);
/* New image of orig's values with the chroma of a random colour per label > 0 (neutral chroma
 * elsewhere). Labels must be >= 0; the domains must agree. */
VEK_API vekImage *vekColorizeCompOverImage(const vekImage *orig, const vekImage *label);
/* New image of orig's values with the chroma of ctb's entry l mod (ncolors - 1) at every voxel of
 * label l > 0 (neutral chroma elsewhere; the last entry is never used). ctb needs at least two
 * colours; labels must be >= 0. */
VEK_API vekImage *vekColorizeImageByLabels(const vekImage *orig, const vekImage *label, const vekColorTable *ctb);
/* New xsize x ysize x 1 binary image of the closed polygon of the n points: its sides drawn by
 * midpoint subdivision with value 1, then every region not connected to the image border filled
 * (vekCloseBasins). n <= 0 gives zeros. */
VEK_API vekImage *vekMaskImageFromPolygon2D(const vekVoxel *points, int n, int xsize, int ysize);
/* New 544 x 544 colour plot of the two-feature data set Z (nfeats 2, else "Feature space must be
 * 2D"): each sample whose status shares a bit with status is a disk of radius sqrt(7) at column
 * 5 + 520 (f0 - min0) / (max0 - min0), row 5 + 520 (f1 - min1) / (max1 - min1) (feature 1 grows
 * downwards) on white, coloured by opt: VEK_WEIGHT the heat colour of the normalised weight (0 when
 * all weights are equal), VEK_LABEL, VEK_CLASS, VEK_GROUP the categorical colour of label,
 * truelabel or group (black for an index <= 0 or past the table), others black. */
VEK_API vekImage *vekDraw2DFeatureSpace(const vekDataSet *Z, vekFeatureLabel opt, vekSampleStatus status);
/* New 8-bit colour image of Z's reference image (ref_data_type "vekImage", "vekMImage" or
 * "vekFImage", which must name the kind Z holds, else "Reference data must be an image") with a disk
 * of radius 3 painted at each sample's voxel (its id): VEK_CLASS in the colour of its truelabel,
 * VEK_LABEL of its label (tables of max(n, 998) + 2 colours), VEK_POINT in white; other options are
 * "Invalid option". Ids must be voxels of the image. Prints a warning first. */
VEK_API vekImage *vekDrawVoxelSamples(const vekDataSet *Z, vekFeatureLabel opt, const char *ref_data_type);
/* A legend of ctb's colours first..last (indices of the table) in a corner of img, entry first at
 * the top: location "top-left", "top-right", "bottom-left" or "bottom-right" (any other text: no
 * background, squares from the top-left corner). Squares of size x size voxels framed in black on
 * a white background, neighbouring squares sharing a frame row; pixels outside the image are
 * skipped. A grey img first gets neutral chroma planes. */
VEK_API void vekDrawColorLegend(vekImage *img, const vekColorTable *ctb, int first, int last, const char *location,
                                int size);
/* The same with margins of ceil(size / 4) around and between the squares. */
VEK_API void vekDrawFancyColorLegend(vekImage *img, const vekColorTable *ctb, int first, int last,
                                     const char *location, int size);

/* ---- Viewing along an object ---- */

/* The tilt and spin (degrees) that make vekSetViewDir look along the principal axis (x, y, z) of
 * the object bin: tilt = atan(y / z), spin = atan(x / (z / cos tilt)) when |z| > 1e-7; otherwise
 * spin is 0 (|x| < 1e-7) or 90 and tilt 0 (|y| < 1e-7) or 90. An empty bin is "No object inside the
 * image". */
VEK_API void vekTiltSpinFromPrincipalAxis(const vekImage *bin, float *tilt, float *spin);

VEK_END_DECLS

#endif
