/*
 * Builds and edits the graphical context a renderer reads: an owned copy of the scene, Phong
 * tables, view matrices, box faces and, when labels are given, object attributes and per-pixel
 * buffers. Creation fills everything but opacity and normals, which come later from a setter pair.
 * For scenes, vekSetSceneOpacity must run before vekSetSceneNormal; for objects,
 * vekSetObjectNormal produces both images itself. Normals are stored as integer codes into a
 * shared table of directions. Replacements are mostly built aside and swapped in last, so a failed
 * step leaves the old state in place.
 */
#include "vekGraphics.h"

#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "core/detail/linalg.hpp"
#include "core/detail/linked.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/owned.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/neighborhood.hpp"
#include "processing/detail/render.hpp"
#include "vekMatrixOps.h"
#include "vekRepresentation.h"
#include "vekSeeds.h"
#include "vekThreshold.h"

namespace vek::detail {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Labels index the attributes at every border voxel: none may be negative.
void requireLabels(const vekImage *label, const char *function) {
    for (int p = 0; p < label->n; p++) {
        if (label->val[p] < 0) vekError("Invalid negative label: %d", function, label->val[p]);
    }
}

// Valid objects are 1 to nobjs. Label 0 has a slot in the attribute array but can't be edited
// through the setters.
void requireObject(const vekGraphicalContext *gc, int object, const char *function) {
    if (object < 1 || object > gc->nobjs) vekError("Invalid object", function);
}

// NaN fails both comparisons, so it is refused like any value outside the range.
bool unitInterval(float v) { return v >= 0.0f && v <= 1.0f; }

// Fills one traversal per octant. Bits 0, 1 and 2 of the index reverse x, y and z, and the end
// value is exclusive in the direction of travel. For o = 5 and xs = 10, x runs from 9 by -1 and
// stops at -1, y runs forward and z is reversed too.
void fillFTB(vekFTBaccess *ftb, int xs, int ys, int zs) {
    for (int o = 0; o < 8; o++) {
        vekFTBaccess &f = ftb[o];
        const auto axis = [](bool reversed, int size, int &d, int &s, int &e) {
            d = reversed ? -1 : 1;
            s = reversed ? size - 1 : 0;
            e = reversed ? -1 : size;
        };
        axis((o & 1) != 0, xs, f.dx, f.xo, f.xf);
        axis((o & 2) != 0, ys, f.dy, f.yo, f.yf);
        axis((o & 4) != 0, zs, f.dz, f.zo, f.zf);
    }
}

// Each face gets a point at its middle and a normal pointing out of the volume, in the order -z,
// +z, -y, +y, -x, +x. In-plane coordinates use size * 0.5, while the far faces sit on the last
// voxel, size - 1.
void fillFaces(vekFace *faces, const vekFImage *scene) {
    const auto half = [](int size) { return static_cast<float>(size * 0.5); };
    const float X = half(scene->xsize), Y = half(scene->ysize), Z = half(scene->zsize);
    const auto last = [](int size) { return static_cast<float>(size - 1); };
    faces[0] = {{X, Y, 0.0f}, {0, 0, -1}};
    faces[1] = {{X, Y, last(scene->zsize)}, {0, 0, 1}};
    faces[2] = {{X, 0.0f, Z}, {0, -1, 0}};
    faces[3] = {{X, last(scene->ysize), Z}, {0, 1, 0}};
    faces[4] = {{0.0f, Y, Z}, {-1, 0, 0}};
    faces[5] = {{last(scene->xsize), Y, Z}, {1, 0, 0}};
}

// In mode 0 the viewer vector is turned back into scene coordinates; in other modes it stays in
// image coordinates. It depends on both inv_rotation and projection_mode, so it has to be redone
// whenever either changes.
void setShadingVector(vekGraphicalContext *gc) {
    vekViewDir *v = gc->view;
    v->V = {0.0f, 0.0f, -1.0f};
    if (gc->projection_mode == 0) v->V = vekTransformVector(v->inv_rotation, v->V);
}

// Computes the view from the two angles alone, so calls replace each other rather than accumulate.
// Scene to image moves the volume centre to the origin, tilts, spins, then shifts by half the
// diagonal; image to scene undoes those steps in reverse order.
void buildView(vekGraphicalContext *gc, float tilt, float spin, const char *fn) {
    const vekFImage *scene = gc->scene;
    const int D = diagonalOf(scene);
    const float X = static_cast<float>(scene->xsize * 0.5), Y = static_cast<float>(scene->ysize * 0.5),
                Z = static_cast<float>(scene->zsize * 0.5);
    // The division is on integers, so an odd diagonal rounds down: D = 7 gives H = 3. Both
    // directions use the same H, which keeps the two matrices inverse to each other.
    const float H = static_cast<float>(D / 2);

    // Everything is built before the view changes, so a failing allocation leaves it whole.
    const MatrixOwner T1(vekTranslationMatrix({-X, -Y, -Z})), T2(vekTranslationMatrix({H, H, H}));
    const MatrixOwner T3(vekTranslationMatrix({-H, -H, -H})), T4(vekTranslationMatrix({X, Y, Z}));
    const MatrixOwner Rx(vekRotationMatrix(VEK_AXIS_X, tilt)), Ry(vekRotationMatrix(VEK_AXIS_Y, spin));
    const MatrixOwner Rxi(vekRotationMatrix(VEK_AXIS_X, -tilt)), Ryi(vekRotationMatrix(VEK_AXIS_Y, -spin));
    // The inverse multiplies the negated rotations in the opposite order; swapping either product
    // would break the match between R and Ri.
    MatrixOwner R(vekMultMatrices(Ry.get(), Rx.get())), Ri(vekMultMatrices(Rxi.get(), Ryi.get()));
    const MatrixOwner RT1(vekMultMatrices(R.get(), T1.get())), RiT3(vekMultMatrices(Ri.get(), T3.get()));
    MatrixOwner S2I(vekMultMatrices(T2.get(), RT1.get())), I2S(vekMultMatrices(T4.get(), RiT3.get()));

    std::unique_ptr<vekViewDir, FreeDeleter> fresh;
    std::unique_ptr<vekFTBaccess[], FreeDeleter> ftb;
    // Only a context without a view allocates one. The view and its octant table have separate
    // owners until both allocations are done, and are joined just below.
    if (gc->view == nullptr) {
        fresh.reset(allocArray<vekViewDir>(1, fn));
        ftb.reset(allocArray<vekFTBaccess>(8, fn));
        fillFTB(ftb.get(), scene->xsize, scene->ysize, scene->zsize);
    }
    if (fresh) {
        fresh->ftb = ftb.release();
        gc->view = fresh.release();
    }
    vekViewDir *v = gc->view;
    // For a new view these pointers have not been assigned yet, so the calls rely on allocArray
    // returning cleared memory.
    vekDestroyMatrix(&v->scene_to_image);
    vekDestroyMatrix(&v->image_to_scene);
    vekDestroyMatrix(&v->rotation);
    vekDestroyMatrix(&v->inv_rotation);
    v->scene_to_image = S2I.release();
    v->image_to_scene = I2S.release();
    v->rotation = R.release();
    v->inv_rotation = Ri.release();
    setShadingVector(gc);

    // The image depth axis expressed in scene coordinates. Its largest absolute component names
    // the scene axis most aligned with the viewing direction; the strict comparisons let the lower
    // axis win a tie. Without rotation W is (0, 0, 1), giving axis 2.
    const vekVector W = vekTransformVector(v->inv_rotation, {0.0f, 0.0f, 1.0f});
    const float a[3] = {std::fabs(W.x), std::fabs(W.y), std::fabs(W.z)};
    v->principal_axis = 0;
    if (a[1] > a[v->principal_axis]) v->principal_axis = 1;
    if (a[2] > a[v->principal_axis]) v->principal_axis = 2;

    const Affine s2i(v->scene_to_image);
    // The nearest octant is the one whose starting corner lands at the smallest image depth. Equal
    // depths keep the lowest octant number. This reads the ftb table, so the table must exist
    // before this point.
    float best = FLT_MAX;
    v->nearest_octant = 0;
    for (int o = 0; o < 8; o++) {
        const vekFTBaccess &f = v->ftb[o];
        const vekPoint c = s2i.point(
            {static_cast<float>(f.xo), static_cast<float>(f.yo), static_cast<float>(f.zo)});
        if (c.z < best) {
            best = c.z;
            v->nearest_octant = o;
        }
    }
}

// Held by an owner until the end, so a failure in a later allocation can release the partly built
// model.
vekPhongModel *createPhong(const vekFImage *scene, const char *fn) {
    Owned<vekPhongModel, vekDestroyPhongModel> ph(allocArray<vekPhongModel>(1, fn));
    ph->ka = 0.1f;
    ph->kd = 0.7f;
    ph->ks = 0.2f;
    ph->ns = 5.0f;
    ph->normal_table = vekCreateNormalTable();
    const int D = diagonalOf(scene);
    // Brightness falls linearly with the distance index, from 1.0 at 0 to just above 0.2 at the
    // end. With D = 10 there are 21 entries and the last is 0.8 / 21 + 0.2, about 0.238.
    ph->ndists = 2 * D + 1;
    ph->Idist = allocArray<float>(static_cast<std::size_t>(ph->ndists), fn);
    const float nd = static_cast<float>(ph->ndists);
    for (int i = 0; i < ph->ndists; i++) {
        ph->Idist[i] = static_cast<float>(static_cast<float>(ph->ndists - i) * 0.8f / nd + 0.2);
    }
    return ph.release();
}

vekObjectAttributes *createAttributes(const vekImage *label, int *nobjs, const char *fn) {
    requireLabels(label, fn);
    const int n = label->n > 0 ? vekMaximumValue(label) : 0;
    // One slot more than the highest label lets a label value index the array directly. The loop
    // starts at 1, making objects white, opaque and visible and leaving slot 0 as allocated. An
    // image without voxels gives zero objects.
    vekObjectAttributes *att = allocArray<vekObjectAttributes>(static_cast<std::size_t>(n) + 1, fn);
    for (int i = 1; i <= n; i++) att[i] = {1.0f, 1.0f, 1.0f, 1.0f, 1};
    *nobjs = n;
    return att;
}

void resetBuffers(vekSRBuffers *buf, std::size_t n) {
    for (std::size_t i = 0; i < n; i++) buf[i] = {FLT_MAX, 1.0f, -1, -1};
}

// Pixel count of a square image whose side is the volume diagonal. The product is taken in size_t
// because D * D can overflow int: a side of 50000 already needs 2.5 billion.
std::size_t bufferCount(const vekImage *label) {
    const std::size_t D = static_cast<std::size_t>(diagonalOf(label));
    return D * D;
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

// Tabulates unit vectors by whole degrees of elevation and azimuth. Slot 0 is not written by the
// loops, as vekGetNormalIndex uses that code for a vector with no direction.
vekVector *vekCreateNormalTable(void) {
    vekVector *table = allocArray<vekVector>(VEK_NORMAL_TABLE_SIZE, "vekCreateNormalTable");
    for (int e = -90; e <= 90; e++) {
        // The angle is rounded to float before the sine and cosine are taken; dropping the cast
        // would change the low bits of table entries.
        const double er = static_cast<float>(e * kPi / 180.0);
        const double ce = std::cos(er), se = std::sin(er);
        for (int a = 0; a < 360; a++) {
            const double ar = static_cast<float>(a * kPi / 180.0);
            // Rows of 360 azimuths follow each other by elevation, so indices run from 1 (e = -90,
            // a = 0) to 65160 (e = 90, a = 359). vekGetNormalIndex must use the same layout.
            table[1 + a + 360 * (e + 90)] = {static_cast<float>(ce * std::cos(ar)), static_cast<float>(ce * std::sin(ar)),
                                             static_cast<float>(se)};
        }
    }
    return table;
}

// Inverse of the table layout: 1 + a + 360 * (e + 90) equals a + 360 * e + 32401. For (1, 0, 0)
// both angles are 0 and the code is 32401. Zero and non-finite vectors give 0.
int vekGetNormalIndex(vekVector N) {
    if (!std::isfinite(N.x) || !std::isfinite(N.y) || !std::isfinite(N.z)) return 0;
    if (N.x == 0.0f && N.y == 0.0f && N.z == 0.0f) return 0;
    // Rounding can push a unit vector's z slightly past 1, where asin returns NaN and the
    // conversion to int would be undefined.
    const double z = std::fmin(std::fmax(static_cast<double>(N.z), -1.0), 1.0);
    const int e = static_cast<int>(std::asin(z) * 180.0 / kPi);
    // The casts truncate toward zero, so an azimuth of -1.5 degrees becomes -1 and then 359, while
    // -0.4 becomes 0.
    int a = static_cast<int>(std::atan2(static_cast<double>(N.y), static_cast<double>(N.x)) * 180.0 / kPi);
    if (a < 0) a += 360;
    return a + 360 * e + 32401;
}

vekPhongModel *vekCreatePhongModel(const vekFImage *scene) {
    requireFImage(scene, "vekCreatePhongModel", "Scene");
    return createPhong(scene, "vekCreatePhongModel");
}

void vekDestroyPhongModel(vekPhongModel **phong) {
    if (phong == nullptr || *phong == nullptr) return;
    std::free((*phong)->normal_table);
    std::free((*phong)->Idist);
    std::free(*phong);
    *phong = nullptr;
}

vekObjectAttributes *vekCreateObjectAttributes(const vekImage *label, int *nobjs) {
    requireImage(label, "vekCreateObjectAttributes", "Label Image");
    requireArg(nobjs, "Number of objects", "vekCreateObjectAttributes");
    return createAttributes(label, nobjs, "vekCreateObjectAttributes");
}

vekSRBuffers *vekCreateSRBuffers(const vekImage *label) {
    requireImage(label, "vekCreateSRBuffers", "Label Image");
    const std::size_t n = bufferCount(label);
    // Uninitialized memory is enough here because resetBuffers writes every element before anyone
    // reads it.
    vekSRBuffers *buf = allocUninitializedArray<vekSRBuffers>(n, "vekCreateSRBuffers");
    resetBuffers(buf, n);
    return buf;
}

// Copies the scene and label, so the caller keeps ownership of its images. Arguments are checked
// before anything is allocated, and the owner destroys a partly built context if a later step
// fails.
vekGraphicalContext *vekCreateGraphicalContext(const vekFImage *scene, const vekImage *label) {
    constexpr const char *fn = "vekCreateGraphicalContext";
    requireFImage(scene, fn, "Scene");
    requireImageOrNull(label, fn, "Label Image");
    if (label != nullptr) {
        requireSameDomain(scene, label, fn);
        requireLabels(label, fn);
    }
    Owned<vekGraphicalContext, vekDestroyGraphicalContext> gc(allocArray<vekGraphicalContext>(1, fn));
    gc->scene = vekFCopyImage(scene);
    gc->phong = createPhong(scene, fn);
    gc->overall_opacity = 1.0f;
    gc->projection_mode = 0;
    // Needs gc->scene for the centre and diagonal, and projection_mode for the shading vector, so
    // both are set first.
    buildView(gc.get(), 0.0f, 0.0f, fn);
    gc->faces = allocArray<vekFace>(6, fn);
    fillFaces(gc->faces, gc->scene);
    // Without labels the border, attributes and pixel buffers are not created, and functions that
    // need them must check.
    if (label != nullptr) {
        gc->label = vekCopyImage(label);
        const AdjRelPtr A(vekSpheric(1.0f));
        gc->border = vekObjectBorders(gc->label, A.get(), true, true);
        gc->attributes = createAttributes(label, &gc->nobjs, fn);
        const std::size_t n = bufferCount(label);
        gc->sr_buffers = allocUninitializedArray<vekSRBuffers>(n, fn);
        resetBuffers(gc->sr_buffers, n);
    }
    return gc.release();
}

// Also the cleanup route for a context whose construction stopped early, which is why members such
// as the view may still be null. The caller's pointer is cleared, so a second call only warns.
void vekDestroyGraphicalContext(vekGraphicalContext **gc) {
    if (gc == nullptr || *gc == nullptr) {
        vekWarning("Graphical context is already NULL", "vekDestroyGraphicalContext");
        return;
    }
    vekGraphicalContext *g = *gc;
    std::free(g->attributes);
    std::free(g->sr_buffers);
    vekDestroyImage(&g->label);
    vekDestroyImage(&g->border);
    vekDestroyImage(&g->normal);
    vekDestroyFImage(&g->opacity);
    vekDestroyPhongModel(&g->phong);
    if (g->view != nullptr) {
        vekDestroyMatrix(&g->view->scene_to_image);
        vekDestroyMatrix(&g->view->image_to_scene);
        vekDestroyMatrix(&g->view->rotation);
        vekDestroyMatrix(&g->view->inv_rotation);
        std::free(g->view->ftb);
        std::free(g->view);
    }
    std::free(g->faces);
    vekDestroyFImage(&g->scene);
    std::free(g);
    *gc = nullptr;
}

void vekSetSceneFaces(vekGraphicalContext *gc) {
    constexpr const char *fn = "vekSetSceneFaces";
    requireArg(gc, "Graphical Context", fn);
    requireFImage(gc->scene, fn, "Scene");
    if (gc->faces == nullptr) gc->faces = allocArray<vekFace>(6, fn);
    fillFaces(gc->faces, gc->scene);
}

// The new table is filled before the old one is freed, so a failed allocation leaves the view
// usable.
void vekSetFTBaccess(vekGraphicalContext *gc) {
    constexpr const char *fn = "vekSetFTBaccess";
    requireArg(gc, "Graphical Context", fn);
    requireFImage(gc->scene, fn, "Scene");
    requireArg(gc->view, "View", fn);
    vekFTBaccess *ftb = allocArray<vekFTBaccess>(8, fn);
    fillFTB(ftb, gc->scene->xsize, gc->scene->ysize, gc->scene->zsize);
    std::free(gc->view->ftb);
    gc->view->ftb = ftb;
}

void vekSetViewDir(vekGraphicalContext *gc, float tilt, float spin) {
    constexpr const char *fn = "vekSetViewDir";
    requireArg(gc, "Graphical Context", fn);
    requireFImage(gc->scene, fn, "Scene");
    // buildView makes an octant table only together with a new view, yet reads it in every case,
    // so an existing view that lacks one gets it here.
    if (gc->view != nullptr && gc->view->ftb == nullptr) vekSetFTBaccess(gc);
    buildView(gc, tilt, spin, fn);
}

void vekSetProjectionMode(vekGraphicalContext *gc, char mode) {
    requireContext(gc, "vekSetProjectionMode");
    gc->projection_mode = mode;
    setShadingVector(gc);
}

void vekSetObjectColor(vekGraphicalContext *gc, int object, float red, float green, float blue) {
    constexpr const char *fn = "vekSetObjectColor";
    requireContext(gc, fn);
    requireObject(gc, object, fn);
    if (!unitInterval(red) || !unitInterval(green) || !unitInterval(blue)) vekError("Invalid color value", fn);
    gc->attributes[object].red = red;
    gc->attributes[object].green = green;
    gc->attributes[object].blue = blue;
}

// The overall opacity is the product over all objects, recomputed from scratch because an old
// factor of 0 could not be divided out. Opacities 1, 0.5 and 0.5 give 0.25.
void vekSetObjectOpacity(vekGraphicalContext *gc, int object, float opacity) {
    constexpr const char *fn = "vekSetObjectOpacity";
    requireContext(gc, fn);
    requireObject(gc, object, fn);
    if (!unitInterval(opacity)) vekError("Invalid opacity value", fn);
    gc->attributes[object].opacity = opacity;
    float product = 1.0f;
    for (int i = 1; i <= gc->nobjs; i++) product *= gc->attributes[i].opacity;
    gc->overall_opacity = product;
}

void vekSetObjectVisibility(vekGraphicalContext *gc, int object, char visibility) {
    constexpr const char *fn = "vekSetObjectVisibility";
    requireContext(gc, fn);
    requireObject(gc, object, fn);
    if (visibility > 1) vekError("Invalid visibility value", fn);
    gc->attributes[object].visibility = visibility;
}

// The three reflection setters ignore values outside 0 to 1 and keep the old coefficient, whereas
// the colour and opacity setters report an error.
void vekSetAmbientReflection(vekGraphicalContext *gc, float value) {
    requireContext(gc, "vekSetAmbientReflection");
    if (unitInterval(value)) gc->phong->ka = value;
}

void vekSetDiffuseReflection(vekGraphicalContext *gc, float value) {
    requireContext(gc, "vekSetDiffuseReflection");
    if (unitInterval(value)) gc->phong->kd = value;
}

void vekSetSpecularReflection(vekGraphicalContext *gc, float value) {
    requireContext(gc, "vekSetSpecularReflection");
    if (unitInterval(value)) gc->phong->ks = value;
}

// Assigns opacity to voxels whose intensity lies in [minval, maxval] and whose gradient exceeds
// the threshold. A negative thres asks for 90% of the Otsu value: 100 becomes 90.
void vekSetSceneOpacity(vekGraphicalContext *gc, const vekImage *grad, int thres, float minval, float maxval,
                        float max_opacity) {
    constexpr const char *fn = "vekSetSceneOpacity";
    requireContext(gc, fn);
    requireImage(grad, fn, "Gradient Image");
    requireSameDomain(gc->scene, grad, fn);
    if (thres < 0) {
        const double o = vekOtsu(grad);
        thres = static_cast<int>(o - 0.1 * o);
    }
    const int M = grad->n > 0 ? vekMaximumValue(grad) : 0;
    // An existing opacity image is reused, and voxels skipped below keep what earlier calls wrote.
    if (gc->opacity == nullptr) gc->opacity = vekCreateFImage(gc->scene->xsize, gc->scene->ysize, gc->scene->zsize);
    // A voxel is written only when grad > thres, so M - thres is then positive.
    const float range = static_cast<float>(M - thres);
    const float th = static_cast<float>(thres);
    const float *s = gc->scene->val;
    const int *g = grad->val;
    float *op = gc->opacity->val;
    const int n = grad->n;
    const int nt = threadsFor(n);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int i = 0; i < n; i++) {
        if (s[i] < minval || s[i] > maxval) continue;
        const float e = static_cast<float>(g[i]) - th;
        // Opacity falls linearly as the gradient rises from the threshold to the maximum. With
        // thres = 100, M = 300 and max_opacity = 0.5, a gradient of 150 gives (1 - 50 / 200) * 0.5
        // = 0.375.
        if (e > 0.0f) op[i] = static_cast<float>((1.0 - static_cast<double>(e / range)) * max_opacity);
    }
}

// Estimates a normal at each voxel of positive opacity by summing intensity differences to its
// neighbours along unit directions. Voxels near the volume border and those in the interior of a
// row take different routes to the same sum.
void vekSetSceneNormal(vekGraphicalContext *gc) {
    constexpr const char *fn = "vekSetSceneNormal";
    requireContext(gc, fn);
    if (gc->opacity == nullptr) vekError("Set scene opacity first", fn);
    const vekFImage *scene = gc->scene;
    ImagePtr normal(vekCreateImage(scene->xsize, scene->ysize, scene->zsize));
    const AdjRelPtr A(vekSpheric(3.0f));
    // Each displacement divided by its length once; the sum runs in the relation's order on both
    // walks, so the result does not depend on the path or the thread.
    Buffer<vekVector> unit(allocArray<vekVector>(static_cast<std::size_t>(A->n), fn));
    for (int l = 0; l < A->n; l++) {
        const float len = std::sqrt(static_cast<float>(A->dx[l] * A->dx[l] + A->dy[l] * A->dy[l] + A->dz[l] * A->dz[l]));
        // A zero displacement would divide by zero. Its intensity difference is zero as well, so
        // it adds nothing to the sum.
        if (len > 0.0f) {
            unit[l] = {static_cast<float>(A->dx[l]) / len, static_cast<float>(A->dy[l]) / len,
                       static_cast<float>(A->dz[l]) / len};
        }
    }
    const Neighborhood nb = neighborhoodOf(A.get(), scene, fn);
    const float *sv = scene->val, *op = gc->opacity->val;
    int *out = normal->val;
    const vekVector *u = unit.get();
    // The sum points toward rising intensity; negating it makes the stored normal point from
    // bright to dark.
    const auto finish = [out](int p, vekVector G) {
        const vekVector N = vekNormalizeVector(G);
        out[p] = vekGetNormalIndex({-N.x, -N.y, -N.z});
    };
    // The interior of a row sweeps displacement by displacement over three row accumulators (each
    // voxel still adds its terms in the relation's order); per-thread rows are taken by thread
    // number from one block made before the loop.
    const std::size_t xs = static_cast<std::size_t>(scene->xsize);
    Buffer<float> rows(allocArray<float>(3 * xs * static_cast<std::size_t>(omp_get_max_threads()), fn));
    nb.forEachRow(true, [&](int base, int y, int z, int x0, int x1) {
        const float *o = op + base;
        // Rows with no positive opacity need no normals, so the whole neighbourhood sweep is
        // skipped for them.
        if (std::none_of(o, o + xs, [](float v) { return v > 0.0f; })) return;
        for (int x = 0; x < scene->xsize; x++) {
            // Columns in [x0, x1) are left to the sweep below; the others need the bounds-checked
            // neighbourhood.
            if ((x >= x0 && x < x1) || !(o[x] > 0.0f)) continue;
            const int p = base + x;
            vekVector G{0.0f, 0.0f, 0.0f};
            nb.atBorder(p, x, y, z).forEach([&](int q, int l) {
                const float d = sv[q] - sv[p];
                G.x += d * u[l].x;
                G.y += d * u[l].y;
                G.z += d * u[l].z;
            });
            finish(p, G);
        }
        if (x1 <= x0) return;
        // Each thread owns 3 * xs floats, split into x, y and z rows. With xs = 100, thread 2
        // starts at 600, with gy at 700 and gz at 800.
        float *gx = rows.get() + 3 * xs * static_cast<std::size_t>(omp_get_thread_num());
        float *gy = gx + xs, *gz = gy + xs;
        // The block still holds sums from the thread's previous row.
        std::fill_n(gx, 3 * xs, 0.0f);
        const float *s0 = sv + base;
        for (int k = 0; k < nb.size(); k++) {
            const float *sq = s0 + nb.offset(k);
            // index(k) maps the sweep position back to the relation's own numbering, which is how
            // the unit vectors are stored.
            const vekVector w = u[nb.index(k)];
            for (int x = x0; x < x1; x++) {
                const float d = sq[x] - s0[x];
                gx[x] += d * w.x;
                gy[x] += d * w.y;
                gz[x] += d * w.z;
            }
        }
        for (int x = x0; x < x1; x++) {
            if (o[x] > 0.0f) finish(base + x, {gx[x], gy[x], gz[x]});
        }
    });
    vekDestroyImage(&gc->normal);
    gc->normal = normal.release();
}

// Computes normals at object border voxels only, weighting neighbour displacements by interior
// distance for method 1 and by scene intensity otherwise. It replaces both the normal and opacity
// images, including any opacity set by vekSetSceneOpacity.
void vekSetObjectNormal(vekGraphicalContext *gc, char method) {
    constexpr const char *fn = "vekSetObjectNormal";
    requireContext(gc, fn);
    if (gc->label == nullptr) vekError("Object labels are required", fn);
    vekImage *label = gc->label;
    ImagePtr normal(vekCreateImage(label->xsize, label->ysize, label->zsize));
    FImagePtr opacity(vekCreateFImage(label->xsize, label->ysize, label->zsize));
    SetPtr B;
    {
        const AdjRelPtr A1(vekSpheric(1.0f));
        B.reset(vekObjectBorderSet(label, A1.get()));
    }
    ImagePtr dist;
    if (method == 1) {
        const AdjRelPtr As(vekSpheric(1.7320508f));
        dist.reset(vekShellDistTrans(label, As.get(), VEK_INTERIOR, 5.0f));
    }
    const AdjRelPtr A(vekSpheric(5.0f));
    const Neighborhood nb = neighborhoodOf(A.get(), label, fn);
    const int *lv = label->val;
    const float *sv = gc->scene->val;
    for (const vekSet *s = B.get(); s != nullptr; s = s->next) {
        const int p = s->elem;
        opacity->val[p] = 1.0f;
        vekVector G{0.0f, 0.0f, 0.0f};
        nb.forEach(p, [&](int q, int l) {
            // Only voxels of the same object count, so a touching object does not bend the normal.
            // With positive weights the sum leans into the object, and the negation below turns it
            // outward.
            if (lv[q] != lv[p]) return;
            float w;
            if (dist) {
                // INT_MAX marks a voxel without a usable distance; as a weight it would swamp all
                // the others.
                if (dist->val[q] == INT_MAX) return;
                w = static_cast<float>(dist->val[q]);
            } else {
                w = sv[q];
            }
            const vekVoxel d = nb.displacement(l);
            G.x += w * static_cast<float>(d.x);
            G.y += w * static_cast<float>(d.y);
            G.z += w * static_cast<float>(d.z);
        });
        const vekVector N = vekNormalizeVector(G);
        normal->val[p] = vekGetNormalIndex({-N.x, -N.y, -N.z});
    }
    // Both images are swapped together so that normals and opacities describe the same border
    // voxels.
    vekDestroyImage(&gc->normal);
    vekDestroyFImage(&gc->opacity);
    gc->normal = normal.release();
    gc->opacity = opacity.release();
}

// N must be in the same frame as the view vector: scene coordinates in projection mode 0, image
// coordinates otherwise.
float vekPhongShading(const vekGraphicalContext *gc, int p, vekVector N, float dist) {
    (void)p;
    requireContext(gc, "vekPhongShading");
    return phongShade(gc->phong, gc->view->V, N, dist);
}

float vekDepthShading(const vekGraphicalContext *gc, int p, vekVector N, float dist) {
    (void)p;
    requireContext(gc, "vekDepthShading");
    // Surfaces turned away from the viewer or seen edge-on are black. Writing the test negated
    // sends a NaN normal the same way.
    if (!(static_cast<double>(dot(N, gc->view->V)) > 1e-7)) return 0.0f;
    return gc->phong->Idist[depthIndex(gc->phong, dist)];
}

void vekResetSRBuffers(vekGraphicalContext *gc) {
    requireContext(gc, "vekResetSRBuffers");
    // A context created without labels has no buffers, so there is nothing to reset. Otherwise the
    // count is derived again from the label size, which must still match the size used at
    // creation.
    if (gc->sr_buffers == nullptr || gc->label == nullptr) return;
    resetBuffers(gc->sr_buffers, bufferCount(gc->label));
}

} // extern "C"
