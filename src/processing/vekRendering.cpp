/*
 * Renders a labelled voxel scene into a D x D image, by casting one ray per pixel or by projecting
 * surface voxels onto the image. The C entry points check the context and arguments, then hand
 * over to internal functions that rely on those checks. A ray starts at Rays::origin, is clipped
 * to the scene by intersect and is then walked voxel by voxel, to shade or to record a hit.
 * Surface casting without a normal map takes two passes that share gc->sr_buffers: hits first,
 * then normals estimated from neighbouring hits. Splatting keeps the light left at each pixel
 * there, so it needs reset buffers and front-to-back voxels.
 */
#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>

#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "image/detail/arith.hpp"
#include "image/detail/neighborhood.hpp"
#include "processing/detail/render.hpp"
#include "vekColor.h"
#include "vekGraphics.h"

namespace vek::detail {
namespace {

constexpr const char *kSplatMessage =
    "This function needs to be extended for semi-transparent voxel splatting by creating a buffer for each object in "
    "order to avoid multiple voxels of a same object to be splatted onto a same pixel";

// The voxel of a walk position, or -1 when it rounds outside the scene (a clipped ray stays inside
// up to float noise, which rounds back onto the box).
int voxelAt(const vekFImage *scene, vekPoint P) {
    int x, y, z;
    // The index is built only after the three axes have passed, since x, y and z are usable only
    // then.
    if (!voxelCoord(P.x, scene->xsize, x) || !voxelCoord(P.y, scene->ysize, y) || !voxelCoord(P.z, scene->zsize, z))
        return -1;
    return x + scene->tby[y] + scene->tbz[z];
}

// Clips the line P0 + lambda * dir against the six face planes of the scene. A plane hit counts
// only if the point rounds to a voxel of the scene, so crossings beyond the box drop out. The
// smallest and largest surviving lambda give entry and exit: with hits at 12 and 40, P1 lies at 12
// and Pn at 40. Returns false, with both points zeroed, when there is no such segment.
bool intersect(const vekGraphicalContext *gc, vekPoint P0, vekVector dir, vekPoint &P1, vekPoint &Pn) {
    const vekFImage *s = gc->scene;
    float lmin = FLT_MAX, lmax = -FLT_MAX;
    for (int f = 0; f < 6; f++) {
        const vekVector n = gc->faces[f].normal;
        const vekPoint c = gc->faces[f].pos;
        const float sd = dot(n, dir);
        // A face nearly parallel to the ray would divide by almost zero, so it is skipped. The
        // negated test also skips a NaN.
        if (!(std::fabs(static_cast<double>(sd)) > 1e-7)) continue;
        const float lambda = dot({c.x - P0.x, c.y - P0.y, c.z - P0.z}, n) / sd;
        int x, y, z;
        if (voxelCoord(P0.x + lambda * dir.x, s->xsize, x) && voxelCoord(P0.y + lambda * dir.y, s->ysize, y) &&
            voxelCoord(P0.z + lambda * dir.z, s->zsize, z)) {
            lmin = std::min(lmin, lambda);
            lmax = std::max(lmax, lambda);
        }
    }
    // With no hit lmin is still above lmax, and a ray that touches the box in one point leaves
    // them equal; neither gives a segment to walk.
    if (lmax > lmin) {
        // Rounding puts both ends on voxel centres, so the walk begins and ends on whole
        // coordinates.
        P1 = {std::round(P0.x + lmin * dir.x), std::round(P0.y + lmin * dir.y), std::round(P0.z + lmin * dir.z)};
        Pn = {std::round(P0.x + lmax * dir.x), std::round(P0.y + lmax * dir.y), std::round(P0.z + lmax * dir.z)};
        return true;
    }
    P1 = Pn = {0.0f, 0.0f, 0.0f};
    return false;
}

// The rays of the pixels of a D x D render: origins on the image plane z = -D/2, one direction.
struct Rays {
    Affine toScene;
    vekVector dir;
    int D;
    explicit Rays(const vekGraphicalContext *gc)
        : toScene(gc->view->image_to_scene),
          dir(Affine(gc->view->inv_rotation).vector({0.0f, 0.0f, 1.0f})), D(diagonalOf(gc->scene)) {}
    // Pixel i counts along rows: with D = 100, pixel 250 is column 50, row 2, and its origin is
    // (50, 2, -50) before the mapping to the scene.
    vekPoint origin(int i) const {
        return toScene.point({static_cast<float>(i % D), static_cast<float>(i / D), static_cast<float>(-D * 0.5)});
    }
};

// Reads of the context that the surface walkers share, taken once per render.
struct Surfaces {
    const vekGraphicalContext *gc;
    // Held by reference, so the neighborhood must outlive this object; the callers keep it in a
    // local variable.
    const Neighborhood &nb; // the search around each step, origin included
    // normal stays null when the context has no normal map. firstVisibleVoxel does not read it,
    // but shadeAlongRay does and must not run without one.
    const int *border, *label, *normal;
    const vekVector *table;
    const vekObjectAttributes *att;
    Surfaces(const vekGraphicalContext *g, const Neighborhood &n)
        : gc(g), nb(n), border(g->border->val), label(g->label->val),
          normal(g->normal != nullptr ? g->normal->val : nullptr), table(g->phong->normal_table),
          att(g->attributes) {}
};

// Colours accumulated front to back: each object counts once per ray (stamp[L] == ray marks it).
void shadeAlongRay(const Surfaces &S, int *stamp, int ray, vekPoint P0, vekPoint P1, vekPoint Pn, float &R, float &G,
                   float &B) {
    const vekPhongModel *ph = S.gc->phong;
    const vekVector V = S.gc->view->V;
    // T is the share of light still passing. With opacities 0.4 and then 0.5, the first object is
    // weighted by 0.4 and leaves T = 0.6; the second is weighted by 0.3 and leaves T = 0.3.
    float r = 0.0f, g = 0.0f, b = 0.0f, T = 1.0f;
    RayWalk(P1, Pn).walk([&](vekPoint P) {
        // Once almost nothing shines through, further objects could not change the colour, so the
        // walk ends.
        if (!(static_cast<double>(T) > 1e-7)) return false;
        const int p = voxelAt(S.gc->scene, P);
        if (p < 0) return true;
        S.nb.anyOf(p, [&](int q) {
            if (S.border[q] == 0) return false;
            const int L = S.label[q];
            // An object this ray has already counted is passed over without ending the search, so
            // another object touching the same step can still contribute.
            if (stamp[L] == ray) return false;
            const vekObjectAttributes &a = S.att[L];
            if (a.visibility != 0 && static_cast<double>(a.opacity) > 1e-7) {
                // The normal comes from the border voxel q that was found, while the depth is
                // measured to the step P on the ray.
                const float w = phongShade(ph, V, S.table[S.normal[q]], distanceOf(P, P0)) * a.opacity * T;
                r += a.red * w;
                g += a.green * w;
                b += a.blue * w;
                T = (1.0f - a.opacity) * T;
                // Marking with the ray number saves clearing the table between rays, provided that
                // rays sharing a table have different numbers and the table starts with a value no
                // ray uses.
                stamp[L] = ray;
            }
            return true;
        }, [] { return false; });
        return true;
    });
    // Shading may push a sum past 1; clamping keeps the caller's product with 255 within 0 to 255.
    R = std::clamp(r, 0.0f, 1.0f);
    G = std::clamp(g, 0.0f, 1.0f);
    B = std::clamp(b, 0.0f, 1.0f);
}

// Records the first border voxel, on or next to the ray, whose object is visible and has some
// opacity. On a miss, voxel and object stay -1 and depth stays FLT_MAX. The opacity field of hit
// is left alone.
void firstVisibleVoxel(const Surfaces &S, vekPoint P0, vekPoint P1, vekPoint Pn, vekSRBuffers &hit) {
    hit.voxel = -1;
    hit.depth = FLT_MAX;
    hit.object = -1;
    bool found = false;
    RayWalk(P1, Pn).walk([&](vekPoint P) {
        const int p = voxelAt(S.gc->scene, P);
        if (p < 0) return true;
        S.nb.anyOf(p, [&](int q) {
            if (S.border[q] == 0) return false;
            const int L = S.label[q];
            const vekObjectAttributes &a = S.att[L];
            if (a.visibility != 0 && a.opacity > 0.0f) {
                hit.voxel = q;
                hit.depth = distanceOf(P, P0);
                hit.object = L;
                found = true;
            }
            return true;
        }, [] { return false; });
        // The walk goes on only while nothing has been found, so the hit belongs to the earliest
        // step that has one.
        return !found;
    });
}

// Inverse of x + y * xsize + z * plane. With xsize 4 and ysize 3, p = 17 gives x = 1, y = (17 %
// 12) / 4 = 1 and z = 1.
vekVoxel voxelCoords(const vekImage *img, int p) {
    const int plane = img->xsize * img->ysize;
    return {p % img->xsize, (p % plane) / img->xsize, p / plane, 0};
}

// The normal seen at a pixel from the hit voxels around it (nb over the rendered image).
vekVector normalOnTheFly(const vekGraphicalContext *gc, const Neighborhood &nb, int pixel, vekVector *offsets) {
    const vekSRBuffers *buf = gc->sr_buffers;
    const int v = buf[pixel].voxel;
    if (v < 0) return {0.0f, 0.0f, 0.0f};
    const vekImage *label = gc->label;
    const vekVoxel u = voxelCoords(label, v);
    // k counts the offsets kept. A neighbour adds at most one, so a buffer with one entry per
    // element of the adjacency is large enough.
    int k = 0;
    nb.forEach(pixel, [&](int q) {
        const int w = buf[q].voxel;
        // Background pixels and hits on another object say nothing about this surface and would
        // tilt the normal.
        if (w < 0 || label->val[w] != label->val[v]) return;
        const vekVoxel c = voxelCoords(label, w);
        const int dx = c.x - u.x, dy = c.y - u.y, dz = c.z - u.z;
        // Neighbouring pixels can see parts of the same object that lie far apart in depth; hits
        // more than 10 voxels from u are left out.
        if (dx * dx + dy * dy + dz * dz <= 100) {
            offsets[k++] = {static_cast<float>(dx), static_cast<float>(dy), static_cast<float>(dz)};
        }
    });
    // Fewer than three offsets are too few to estimate a normal, so the zero vector is returned,
    // as for a background pixel.
    if (k < 3) return {0.0f, 0.0f, 0.0f};
    vekVector S{0.0f, 0.0f, 0.0f};
    // Sums the cross products of consecutive offsets, so the order in which the adjacency lists
    // its neighbours decides the sign. Offsets (1,0,0), (0,1,0), (-1,0,0) sum to (0,0,2); dividing
    // by -3 and normalizing gives (0,0,-1).
    for (int j = 0; j + 1 < k; j++) {
        const vekVector a = offsets[j], b = offsets[j + 1];
        S.x += a.y * b.z - a.z * b.y;
        S.y += a.z * b.x - a.x * b.z;
        S.z += a.x * b.y - a.y * b.x;
    }
    const float mk = static_cast<float>(-k);
    return vekNormalizeVector({S.x / mk, S.y / mk, S.z / mk});
}

// An image given to a render step: the D x D layout of the SR buffers (one per pixel).
void requireRenderImage(const vekGraphicalContext *gc, const vekImage *image, const char *fn) {
    requireImage(image, fn, "Image");
    const int D = diagonalOf(gc->label);
    if (image->xsize != D || image->ysize != D || image->zsize != 1) {
        vekError("Image of %d x %d x %d does not match the %d x %d render", fn, image->xsize, image->ysize,
                 image->zsize, D, D);
    }
}

// setPixel writes both chroma planes, so an image without them has to be refused before any pixel
// is drawn.
void requireColorImage(vekImage *image, const char *fn) {
    if (image->Cb == nullptr || image->Cr == nullptr) vekError("Image has no chroma planes", fn);
}

// The surface code looks up an object's colour, visibility and opacity by label, which makes no
// sense with an empty object table.
void requireObjects(const vekGraphicalContext *gc, const char *fn) {
    if (gc->nobjs == 0) vekError("There are no objects for visualization", fn);
}

// The object's colour is scaled by s and truncated to int: red 1.0 with s = 127.5 becomes 127. The
// pixel is overwritten, not blended with what it held.
void setPixel(vekImage *img, int i, const vekObjectAttributes &a, double s) {
    const vekColor c = vekRGBtoYCbCr(
        vekColor{{static_cast<int>(a.red * s), static_cast<int>(a.green * s), static_cast<int>(a.blue * s)}, 0.0f}, 255);
    img->val[i] = c.val[0];
    img->Cb[i] = static_cast<unsigned short>(c.val[1]);
    img->Cr[i] = static_cast<unsigned short>(c.val[2]);
}

// Chroma 128 is the neutral value for 8-bit YCbCr, so pixels that no ray or voxel reaches carry no
// tint.
vekImage *newColorRender(const vekGraphicalContext *gc) {
    const int D = diagonalOf(gc->scene);
    vekImage *img = vekCreateImage(D, D, 1);
    vekSetCbCr(img, 128);
    return img;
}

// Empties one entry per pixel: voxel -1 makes renderFromBuffers skip the pixel, and opacity 1
// tells splat that all light still passes. The product is formed in size_t because D * D may not
// fit an int.
void resetAll(vekGraphicalContext *gc) {
    const std::size_t D = static_cast<std::size_t>(diagonalOf(gc->label));
    for (std::size_t i = 0; i < D * D; i++) gc->sr_buffers[i] = {FLT_MAX, 1.0f, -1, -1};
}

// Second pass of the hit-buffer path: shades each recorded hit with a normal estimated from the
// hits around it. Image and buffers are read with the same index, so the image must have the
// render's D x D layout. Pixels without a hit keep their contents.
void renderFromBuffers(const vekGraphicalContext *gc, vekImage *image, const char *fn) {
    const AdjRelPtr A(vekClockCircular(3.0f));
    const Neighborhood nb = neighborhoodOf(A.get(), image, fn);
    Buffer<vekVector> offsets(allocArray<vekVector>(static_cast<std::size_t>(A->n), fn));
    const vekSRBuffers *buf = gc->sr_buffers;
    for (int i = 0; i < image->n; i++) {
        if (buf[i].voxel < 0) continue;
        const vekVector N = normalOnTheFly(gc, nb, i, offsets.get());
        const vekObjectAttributes &a = gc->attributes[buf[i].object];
        const double s = static_cast<double>(phongShade(gc->phong, gc->view->V, N, buf[i].depth)) * a.opacity * 255.0;
        setPixel(image, i, a, s);
    }
}

// Trilinear interpolation at P of a value per voxel, with the weights as the renderers define
// them (on the last column x1 = x0, so both weights of that axis vanish at x = x0); the nearest
// voxel's value when a corner leaves the scene, and zero when that voxel leaves it too.
template <typename Value, typename Fetch>
Value interpolateAt(const vekFImage *s, vekPoint P, Fetch &&fetch) {
    const auto corners = [](float c, int size, int &c0, int &c1) {
        // For c = 2.25 the corners are 2 and 3, weighted 0.75 and 0.25. With size 5 and c = 4 the
        // upper corner would be 5, outside the scene, so it is pulled back to 4.
        c0 = static_cast<int>(c);
        c1 = static_cast<int>(c + 1.0f);
        if (c1 == size) c1 = c0;
    };
    // Coordinates far outside are not converted to int.
    const auto finite = [](float c, int size) { return c > -2.0f && c < static_cast<float>(size) + 1.0f; };
    // A NaN fails both comparisons too, so it yields zero here and never reaches the conversion to
    // int.
    if (!finite(P.x, s->xsize) || !finite(P.y, s->ysize) || !finite(P.z, s->zsize)) return Value{};
    int x0, x1, y0, y1, z0, z1;
    corners(P.x, s->xsize, x0, x1);
    corners(P.y, s->ysize, y0, y1);
    corners(P.z, s->zsize, z0, z1);
    const auto in = [](int c, int size) { return c >= 0 && c < size; };
    if (!(in(x0, s->xsize) && in(x1, s->xsize) && in(y0, s->ysize) && in(y1, s->ysize) && in(z0, s->zsize) &&
          in(z1, s->zsize))) {
        const int p = voxelAt(s, P);
        return p < 0 ? Value{} : fetch(p);
    }
    const auto at = [&](int x, int y, int z) { return fetch(x + s->tby[y] + s->tbz[z]); };
    const float wx1 = static_cast<float>(x1) - P.x, wx0 = P.x - static_cast<float>(x0);
    const float wy1 = static_cast<float>(y1) - P.y, wy0 = P.y - static_cast<float>(y0);
    const float wz1 = static_cast<float>(z1) - P.z, wz0 = P.z - static_cast<float>(z0);
    // Blends along x first, then weights the four results by y and z. Value needs only a product
    // with a float, a sum and a zero default, which float and Vec3 both offer.
    return (at(x0, y0, z0) * wx1 + at(x1, y0, z0) * wx0) * wy1 * wz1 +
           (at(x0, y1, z0) * wx1 + at(x1, y1, z0) * wx0) * wy0 * wz1 +
           (at(x0, y0, z1) * wx1 + at(x1, y0, z1) * wx0) * wy1 * wz0 +
           (at(x0, y1, z1) * wx1 + at(x1, y1, z1) * wx0) * wy0 * wz0;
}

// Component-wise arithmetic for the interpolation of normals.
struct Vec3 {
    float x = 0, y = 0, z = 0;
    Vec3 operator*(float w) const { return {x * w, y * w, z * w}; }
    Vec3 operator+(Vec3 o) const { return {x + o.x, y + o.y, z + o.z}; }
};

// A per-voxel opacity map takes precedence; without one, the opacity of the object labelled at
// each corner is blended. requireOpacities makes sure that one of the two sources exists.
float opacityAt(const vekGraphicalContext *gc, vekPoint P) {
    if (gc->opacity != nullptr) {
        const float *op = gc->opacity->val;
        return interpolateAt<float>(gc->scene, P, [op](int p) { return op[p]; });
    }
    const int *lv = gc->label->val;
    const vekObjectAttributes *att = gc->attributes;
    return interpolateAt<float>(gc->scene, P, [lv, att](int p) { return att[lv[p]].opacity; });
}

// The map stores indices into a table of directions. Each corner is turned into its vector before
// blending, because a mean of indices would point to an unrelated entry. The result is not
// normalized again: halfway between (1,0,0) and (0,1,0) it is (0.5,0.5,0).
vekVector normalAt(const vekGraphicalContext *gc, vekPoint P) {
    const int *nv = gc->normal->val;
    const vekVector *table = gc->phong->normal_table;
    const Vec3 v = interpolateAt<Vec3>(gc->scene, P, [nv, table](int p) {
        const vekVector n = table[nv[p]];
        return Vec3{n.x, n.y, n.z};
    });
    return {v.x, v.y, v.z};
}

void requireOpacities(const vekGraphicalContext *gc, const char *fn) {
    if (gc->opacity == nullptr && gc->nobjs == 0) vekError("Cannot interpolate opacities", fn);
}

void requireNormals(const vekGraphicalContext *gc, const char *fn) {
    if (gc->normal == nullptr) vekError("Set object or scene normals first", fn);
    requireSameDomain(gc->scene, gc->normal, fn);
}

// Accumulates brightness front to back. With shading 1 and opacities 0.25 and then 0.5, the value
// grows to 0.25 and then to 0.25 + 0.75 * 0.5 = 0.625, leaving T = 0.375. Needs both the opacity
// map and the normal map, and does not clamp the result.
float volumeAlongRay(const vekGraphicalContext *gc, vekPoint P0, vekPoint P1, vekPoint Pn) {
    const float *op = gc->opacity->val;
    float value = 0.0f, T = 1.0f;
    RayWalk(P1, Pn).walk([&](vekPoint P) {
        if (!(static_cast<double>(T) > 1e-7)) return false;
        const int p = voxelAt(gc->scene, P);
        // Tests the nearest voxel first, which spares the two interpolations in empty space. Such
        // a step adds nothing and leaves T unchanged, even if a neighbour is opaque.
        if (p < 0 || !(op[p] > 0.0f)) return true;
        const float dist = distanceOf(P, P0);
        const vekVector N = normalAt(gc, P);
        const float a = opacityAt(gc, P);
        value += T * (phongShade(gc->phong, gc->view->V, N, dist) * a);
        T = static_cast<float>(static_cast<double>(T) * (1.0 - static_cast<double>(a)));
        return true;
    });
    return value;
}

// Splats one voxel projected at P into the four pixels around it that still let light through.
void splat(vekGraphicalContext *gc, vekImage *image, int voxel, vekPoint P, float shade, float opacity) {
    const int D = image->xsize;
    const auto pixel = [D](float c) {
        // The range is tested before the conversion, so a far-off or NaN coordinate gives -1 and
        // is skipped below. P.x = 7.4 selects columns 7 and 8.
        return c > -1.0f && c < static_cast<float>(D) ? static_cast<int>(c) : -1;
    };
    const int xs[2] = {pixel(P.x), pixel(P.x + 1.0f)}, ys[2] = {pixel(P.y), pixel(P.y + 1.0f)};
    const vekObjectAttributes &a = gc->attributes[gc->label->val[voxel]];
    for (int b = 0; b < 2; b++) {
        for (int c = 0; c < 2; c++) {
            if (xs[c] < 0 || ys[b] < 0) continue;
            const int i = xs[c] + ys[b] * D;
            float &t = gc->sr_buffers[i].opacity;
            if (!(static_cast<double>(t) > 1e-7)) continue;
            // t is the light this pixel still lets through. The colour replaces the previous one;
            // then t shrinks by the voxel's opacity, so after a fully opaque voxel t is 0 and
            // later voxels leave the pixel alone.
            const float G = shade * 255.0f * t;
            setPixel(image, i, a, G);
            t = static_cast<float>(static_cast<double>(t) * (1.0 - static_cast<double>(opacity)));
        }
    }
}

// Two ways to the same kind of image. With a normal map, each ray adds up the colours of the
// objects it meets. Without one, the first visible voxel of each ray is stored and shaded
// afterwards, which suits opaque objects only.
vekImage *surfaceByRayCasting(vekGraphicalContext *gc, const char *fn) {
    ImagePtr img(newColorRender(gc));
    const AdjRelPtr A(vekSpheric(1.0f));
    const Neighborhood nb = neighborhoodOf(A.get(), gc->scene, fn, Origin::kVisit);
    const Surfaces S(gc, nb);
    const Rays rays(gc);
    const int npix = img->n;
    // Estimates the work as pixels times steps times neighbours, in long long because the product
    // can exceed int.
    const int nt = threadsFor(static_cast<long long>(npix) * rays.D * (A->n + 2));
    if (gc->normal != nullptr) {
        requireSameDomain(gc->scene, gc->normal, fn);
        // One row per thread, with one entry per label from 0 to nobjs. Threads must not share a
        // row, or one ray could hide an object from another. The initial -1 matches no pixel
        // number.
        const std::size_t width = static_cast<std::size_t>(gc->nobjs) + 1;
        Buffer<int> stamps(allocUninitializedArray<int>(width * static_cast<std::size_t>(nt), fn));
        std::fill_n(stamps.get(), width * static_cast<std::size_t>(nt), -1);
        vekImage *out = img.get();
#pragma omp parallel num_threads(nt) if (nt > 1)
        {
            int *stamp = stamps.get() + width * static_cast<std::size_t>(omp_get_thread_num());
#pragma omp for schedule(static)
            for (int i = 0; i < npix; i++) {
                const vekPoint P0 = rays.origin(i);
                vekPoint P1, Pn;
                if (!intersect(gc, P0, rays.dir, P1, Pn)) continue;
                float R, G, B;
                shadeAlongRay(S, stamp, i, P0, P1, Pn, R, G, B);
                const vekColor c = vekRGBtoYCbCr(
                    vekColor{{static_cast<int>(R * 255), static_cast<int>(G * 255), static_cast<int>(B * 255)}, 0.0f},
                    255);
                out->val[i] = c.val[0];
                out->Cb[i] = static_cast<unsigned short>(c.val[1]);
                out->Cr[i] = static_cast<unsigned short>(c.val[2]);
            }
        }
        return img.release();
    }
    // The hit buffer holds a single voxel per pixel, so nothing behind a translucent object could
    // be shown. A NaN opacity is refused as well.
    if (!(std::fabs(static_cast<double>(gc->overall_opacity) - 1.0) <= 1e-7)) {
        vekError("Semi-transparent objects require to set object normals", fn);
    }
    // Must come before the casting: rays that miss the scene do not touch their entry, and hits
    // from an earlier render would remain there.
    resetAll(gc);
    vekSRBuffers *buf = gc->sr_buffers;
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int i = 0; i < npix; i++) {
        const vekPoint P0 = rays.origin(i);
        vekPoint P1, Pn;
        if (intersect(gc, P0, rays.dir, P1, Pn)) firstVisibleVoxel(S, P0, P1, Pn, buf[i]);
    }
    // Has to wait until the loop above is complete, because the normal at a pixel reads the hits
    // of its neighbours.
    renderFromBuffers(gc, img.get(), fn);
    return img.release();
}

// Visits the voxels in view order and projects each visible border voxel into the image. The loops
// stay on one thread because each splat depends on the light that earlier splats left in the SR
// buffers.
vekImage *surfaceBySplatting(vekGraphicalContext *gc, const char *fn) {
    if (gc->overall_opacity != 1.0f) vekError("%s", fn, kSplatMessage);
    requireNormals(gc, fn);
    if (gc->opacity == nullptr) vekError("Set opacity scene", fn);
    requireSameDomain(gc->scene, gc->opacity, fn);
    const vekViewDir *v = gc->view;
    // Both values select something below, the octant an array entry and the axis a loop order, so
    // they are checked before use. After this check the default case can only be axis 2.
    if (v->principal_axis < 0 || v->principal_axis > 2) vekError("Invalid principal axis", fn);
    if (v->nearest_octant < 0 || v->nearest_octant > 7) vekError("Invalid octant", fn);
    ImagePtr img(newColorRender(gc));
    resetAll(gc);
    // Start, end and step for this viewing octant. The loops stop on equality, so each end must
    // lie a whole number of steps from its start, in the direction of the step.
    const vekFTBaccess f = v->ftb[v->nearest_octant];
    const Affine toImage(v->scene_to_image), rot(v->rotation);
    const vekFImage *s = gc->scene;
    const int *border = gc->border->val, *label = gc->label->val, *normal = gc->normal->val;
    const float *op = gc->opacity->val;
    const vekVector *table = gc->phong->normal_table;
    const auto visit = [&](int x, int y, int z) {
        const int q = x + s->tby[y] + s->tbz[z];
        if (border[q] == 0 || !(op[q] > 0.0f)) return;
        const vekObjectAttributes &a = gc->attributes[label[q]];
        if (a.visibility == 0 || !(a.opacity > 0.0f)) return;
        const vekPoint P =
            toImage.point({static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)});
        const vekVector N = rot.vector(table[normal[q]]);
        const float shade = phongShade(gc->phong, v->V, N, P.z) * a.opacity;
        splat(gc, img.get(), q, P, shade, a.opacity);
    };
    // The axis closest to the viewing direction runs outermost, so voxels reach the image in
    // front-to-back order along it.
    switch (v->principal_axis) {
    case 0:
        for (int x = f.xo; x != f.xf; x += f.dx)
            for (int y = f.yo; y != f.yf; y += f.dy)
                for (int z = f.zo; z != f.zf; z += f.dz) visit(x, y, z);
        break;
    case 1:
        for (int y = f.yo; y != f.yf; y += f.dy)
            for (int x = f.xo; x != f.xf; x += f.dx)
                for (int z = f.zo; z != f.zf; z += f.dz) visit(x, y, z);
        break;
    default:
        for (int z = f.zo; z != f.zf; z += f.dz)
            for (int x = f.xo; x != f.xf; x += f.dx)
                for (int y = f.yo; y != f.yf; y += f.dy) visit(x, y, z);
        break;
    }
    return img.release();
}

// Produces a gray image: the brightness along each ray times 255, truncated. Opacity and normal
// maps must cover the same domain as the scene, since a single voxel index is used to read them.
vekImage *volumeByRayCasting(vekGraphicalContext *gc, const char *fn) {
    if (gc->opacity == nullptr) vekError("Set opacity scene", fn);
    requireSameDomain(gc->scene, gc->opacity, fn);
    requireNormals(gc, fn);
    const int D = diagonalOf(gc->scene);
    ImagePtr img(vekCreateImage(D, D, 1));
    const Rays rays(gc);
    int *out = img->val;
    const int npix = img->n;
    // Each pixel is written by its own ray alone: the image does not depend on the split.
    const int nt = threadsFor(static_cast<long long>(npix) * D * 16);
#pragma omp parallel for schedule(static) num_threads(nt) if (nt > 1)
    for (int i = 0; i < npix; i++) {
        const vekPoint P0 = rays.origin(i);
        vekPoint P1, Pn;
        if (intersect(gc, P0, rays.dir, P1, Pn)) out[i] = static_cast<int>(volumeAlongRay(gc, P0, P1, Pn) * 255);
    }
    return img.release();
}

} // namespace
} // namespace vek::detail

using namespace vek::detail;

extern "C" {

// Picks the renderer. Without a normal map only ray casting can work, so a context set to
// splatting is switched over, and that change stays in the context. The renderer's own name is
// passed on, to appear in its error messages.
vekImage *vekSurfaceRender(vekGraphicalContext *gc) {
    constexpr const char *fn = "vekSurfaceRender";
    requireContext(gc, fn);
    requireObjects(gc, fn);
    if (gc->normal == nullptr) {
        // The hit-buffer path empties the SR buffers itself.
        if (gc->projection_mode == 1) {
            vekWarning("Changing projection mode to ray casting", fn);
            vekSetProjectionMode(gc, 0);
        }
        return surfaceByRayCasting(gc, "vekSurfaceRenderingByRayCasting");
    }
    if (gc->projection_mode == 1) return surfaceBySplatting(gc, "vekSurfaceRenderingBySplatting");
    return surfaceByRayCasting(gc, "vekSurfaceRenderingByRayCasting");
}

// May change the context: missing normals are computed from the scene, and splatting mode is
// turned into ray casting. The opacity check comes first, so a context without opacities fails
// before either change.
vekImage *vekVolumeRender(vekGraphicalContext *gc) {
    constexpr const char *fn = "vekVolumeRender";
    requireContext(gc, fn);
    if (gc->opacity == nullptr) vekError("Set opacity scene", fn);
    if (gc->normal == nullptr) vekSetSceneNormal(gc);
    if (gc->projection_mode == 1) {
        vekWarning("Changing projection mode to ray casting", fn);
        vekSetProjectionMode(gc, 0);
    }
    return volumeByRayCasting(gc, "vekVolumeRenderingByRayCasting");
}

vekImage *vekSurfaceRenderingByRayCasting(vekGraphicalContext *gc) {
    constexpr const char *fn = "vekSurfaceRenderingByRayCasting";
    requireContext(gc, fn);
    requireObjects(gc, fn);
    return surfaceByRayCasting(gc, fn);
}

vekImage *vekSurfaceRenderingBySplatting(vekGraphicalContext *gc) {
    constexpr const char *fn = "vekSurfaceRenderingBySplatting";
    requireContext(gc, fn);
    requireObjects(gc, fn);
    return surfaceBySplatting(gc, fn);
}

vekImage *vekVolumeRenderingByRayCasting(vekGraphicalContext *gc) {
    constexpr const char *fn = "vekVolumeRenderingByRayCasting";
    requireContext(gc, fn);
    return volumeByRayCasting(gc, fn);
}

bool vekIntersectionPoints(const vekGraphicalContext *gc, vekPoint *P1, vekPoint *Pn, vekPoint P0, vekVector dir) {
    constexpr const char *fn = "vekIntersectionPoints";
    requireContext(gc, fn);
    requireArg(P1, "P1", fn);
    requireArg(Pn, "Pn", fn);
    return intersect(gc, P0, dir, *P1, *Pn);
}

// Single-ray form of the shading used by the renderer. The caller supplies the clipped segment P1
// to Pn, for instance from vekIntersectionPoints, while P0 serves to measure depth.
void vekSurfaceShadingAlongRay(const vekGraphicalContext *gc, float *R, float *G, float *B, const vekAdjRel *A,
                               vekPoint P0, vekPoint P1, vekPoint Pn) {
    constexpr const char *fn = "vekSurfaceShadingAlongRay";
    requireContext(gc, fn);
    requireArg(R, "R", fn);
    requireArg(G, "G", fn);
    requireArg(B, "B", fn);
    requireAdjRel(A, fn);
    requireObjects(gc, fn);
    requireNormals(gc, fn);
    const Neighborhood nb = neighborhoodOf(A, gc->scene, fn, Origin::kVisit);
    // The table lives for one call and starts at -1, so 0 is free to serve as the ray number.
    Buffer<int> stamp(allocUninitializedArray<int>(static_cast<std::size_t>(gc->nobjs) + 1, fn));
    std::fill_n(stamp.get(), gc->nobjs + 1, -1);
    shadeAlongRay(Surfaces(gc, nb), stamp.get(), 0, P0, P1, Pn, *R, *G, *B);
}

// Normals are not required, as the search looks at borders, labels and object attributes alone. A
// miss reports -1, FLT_MAX and -1.
void vekVoxelInfoByRayCasting(const vekGraphicalContext *gc, int *voxel, float *depth, int *object, const vekAdjRel *A,
                              vekPoint P0, vekPoint P1, vekPoint Pn) {
    constexpr const char *fn = "vekVoxelInfoByRayCasting";
    requireContext(gc, fn);
    requireArg(voxel, "Voxel", fn);
    requireArg(depth, "Depth", fn);
    requireArg(object, "Object", fn);
    requireAdjRel(A, fn);
    requireObjects(gc, fn);
    const Neighborhood nb = neighborhoodOf(A, gc->scene, fn, Origin::kVisit);
    vekSRBuffers hit;
    firstVisibleVoxel(Surfaces(gc, nb), P0, P1, Pn, hit);
    *voxel = hit.voxel;
    *depth = hit.depth;
    *object = hit.object;
}

void vekVolumeShadingAlongRay(const vekGraphicalContext *gc, float *value, vekPoint P0, vekPoint P1, vekPoint Pn) {
    constexpr const char *fn = "vekVolumeShadingAlongRay";
    requireContext(gc, fn);
    requireArg(value, "Value", fn);
    if (gc->opacity == nullptr) vekError("Set opacity scene", fn);
    requireSameDomain(gc->scene, gc->opacity, fn);
    requireNormals(gc, fn);
    *value = volumeAlongRay(gc, P0, P1, Pn);
}

// Expects gc->sr_buffers to hold the hits of an earlier pass; this call reads the buffers and does
// not fill or reset them.
void vekRenderFromSRBuffers(const vekGraphicalContext *gc, vekImage *image) {
    constexpr const char *fn = "vekRenderFromSRBuffers";
    requireContext(gc, fn);
    requireObjects(gc, fn);
    requireRenderImage(gc, image, fn);
    requireColorImage(image, fn);
    renderFromBuffers(gc, image, fn);
}

// The image gives the D x D pixel grid for the neighbourhood; the normal itself is computed from
// the hits in gc->sr_buffers, so those must be filled beforehand.
vekVector vekObjectNormalOnTheFly(const vekGraphicalContext *gc, const vekImage *image, int pixel, const vekAdjRel *A) {
    constexpr const char *fn = "vekObjectNormalOnTheFly";
    requireContext(gc, fn);
    requireObjects(gc, fn);
    requireRenderImage(gc, image, fn);
    requireAdjRel(A, fn);
    checkElement(pixel, image->n, fn);
    const Neighborhood nb = neighborhoodOf(A, image, fn);
    Buffer<vekVector> offsets(allocArray<vekVector>(static_cast<std::size_t>(A->n), fn));
    return normalOnTheFly(gc, nb, pixel, offsets.get());
}

float vekOpacityValueAtPoint(const vekGraphicalContext *gc, vekPoint P) {
    constexpr const char *fn = "vekOpacityValueAtPoint";
    requireContext(gc, fn);
    requireOpacities(gc, fn);
    return opacityAt(gc, P);
}

vekVector vekNormalVectorAtPoint(const vekGraphicalContext *gc, vekPoint P) {
    constexpr const char *fn = "vekNormalVectorAtPoint";
    requireContext(gc, fn);
    requireNormals(gc, fn);
    return normalAt(gc, P);
}

// Lowers the remaining light in gc->sr_buffers, so successive calls build on one another: reset
// the buffers before a new image and pass voxels from front to back.
void vekVoxelSplatting(vekGraphicalContext *gc, vekImage *image, int voxel, vekPoint P, float shade, float opacity) {
    constexpr const char *fn = "vekVoxelSplatting";
    requireContext(gc, fn);
    requireObjects(gc, fn);
    requireRenderImage(gc, image, fn);
    requireColorImage(image, fn);
    checkElement(voxel, gc->label->n, fn);
    splat(gc, image, voxel, P, shade, opacity);
}

} // extern "C"
