#include <cfloat>
#include <climits>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "image/image_helpers.hpp"
#include "vekColor.h"
#include "vekCommon.h"
#include "vekGraphics.h"
#include "vekMatrixOps.h"
#include "vekThreshold.h"
#include "vek_test.hpp"

namespace graphics {

using vek::test::AdjRelHolder;
using vek::test::fatalOf;
using vek::test::fimageOf;
using vek::test::imageOf;
using vek::test::valuesOf;
using vek::test::FImageHolder;
using vek::test::ImageHolder;
using vek::test::stderrOf;
using vek::test::stdoutOf;

namespace {

// Owns a context; unlike vekDestroyGraphicalContext, an empty holder stays quiet.
class Context {
  public:
    explicit Context(vekGraphicalContext *gc) : gc_(gc) {}
    ~Context() {
        if (gc_ != nullptr) vekDestroyGraphicalContext(&gc_);
    }
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;
    vekGraphicalContext *operator->() const { return gc_; }
    vekGraphicalContext *get() const { return gc_; }

  private:
    vekGraphicalContext *gc_;
};

struct Ball {
    float cx, cy, cz, r;
    int label;
};

// Labels of balls (later balls win) and a scene that is bright inside the objects and falls off
// smoothly outside them.
vekImage *ballLabels(int xs, int ys, int zs, const std::vector<Ball> &balls) {
    vekImage *img = vekCreateImage(xs, ys, zs);
    for (int z = 0; z < zs; z++)
        for (int y = 0; y < ys; y++)
            for (int x = 0; x < xs; x++)
                for (const Ball &b : balls) {
                    const float dx = x - b.cx, dy = y - b.cy, dz = z - b.cz;
                    if (dx * dx + dy * dy + dz * dz <= b.r * b.r) img->val[x + xs * (y + ys * z)] = b.label;
                }
    return img;
}

vekFImage *ballScene(int xs, int ys, int zs, const std::vector<Ball> &balls) {
    vekFImage *img = vekCreateFImage(xs, ys, zs);
    for (int z = 0; z < zs; z++)
        for (int y = 0; y < ys; y++)
            for (int x = 0; x < xs; x++) {
                float v = 0.0f;
                for (const Ball &b : balls) {
                    const float d = std::sqrt((x - b.cx) * (x - b.cx) + (y - b.cy) * (y - b.cy) + (z - b.cz) * (z - b.cz));
                    v = std::max(v, 200.0f / (1.0f + std::exp((d - b.r) * 1.5f)));
                }
                img->val[x + xs * (y + ys * z)] = v;
            }
    return img;
}

vekFImage *constantScene(const vekImage *label, float inside) {
    vekFImage *s = vekCreateFImage(label->xsize, label->ysize, label->zsize);
    for (int p = 0; p < s->n; p++) s->val[p] = label->val[p] != 0 ? inside : 0.0f;
    return s;
}

int diagonal(int xs, int ys, int zs) {
    return static_cast<int>(std::round(std::sqrt(static_cast<float>(xs * xs + ys * ys + zs * zs))));
}

vekColor ycbcr(int r, int g, int b) { return vekRGBtoYCbCr(vekColor{{r, g, b}, 0.0f}, 255); }

// Dilates (radius > 0) or erodes (radius < 0) a D x D mask by a square or a cross of that radius.
std::vector<bool> morph(const std::vector<bool> &m, int D, int radius, bool cross) {
    std::vector<bool> out(m.size());
    const int r = std::abs(radius);
    for (int v = 0; v < D; v++)
        for (int u = 0; u < D; u++) {
            bool any = false, all = true;
            for (int j = -r; j <= r; j++)
                for (int i = -r; i <= r; i++) {
                    if (cross && i != 0 && j != 0) continue;
                    const int a = u + i, b = v + j;
                    const bool in = a >= 0 && a < D && b >= 0 && b < D && m[a + b * D];
                    any = any || in;
                    all = all && in;
                }
            out[u + v * D] = radius > 0 ? any : all;
        }
    return out;
}

std::vector<bool> litPixels(const vekImage *img) {
    std::vector<bool> lit(img->n);
    for (int i = 0; i < img->n; i++) lit[i] = img->val[i] > 16; // 16: black in studio swing
    return lit;
}

// The orthographic silhouette seen from pixel (u, v): the column of voxels the pixel's ray runs
// through, located by map(u, v, t) for t = 0.. along the ray.
std::vector<bool> silhouette(const vekImage *label, int D, const std::function<vekVoxel(int, int, int)> &map) {
    std::vector<bool> s(static_cast<std::size_t>(D) * D);
    const int depth = std::max({label->xsize, label->ysize, label->zsize});
    for (int v = 0; v < D; v++)
        for (int u = 0; u < D; u++)
            for (int t = 0; t < depth && !s[u + v * D]; t++) {
                const vekVoxel w = map(u, v, t);
                if (w.x < 0 || w.y < 0 || w.z < 0 || w.x >= label->xsize || w.y >= label->ysize || w.z >= label->zsize)
                    continue;
                if (label->val[w.x + label->xsize * (w.y + label->ysize * w.z)] != 0) s[u + v * D] = true;
            }
    return s;
}

int countOf(const std::vector<bool> &m) { return static_cast<int>(std::count(m.begin(), m.end(), true)); }

bool subset(const std::vector<bool> &a, const std::vector<bool> &b) {
    for (std::size_t i = 0; i < a.size(); i++)
        if (a[i] && !b[i]) return false;
    return true;
}

float matrixAt(const vekMatrix *M, int i, int j) { return M->val[M->tbrow[i] + j]; }

// The six faces of the context, each as its centre then its normal.
void expectFaces(const vekGraphicalContext *gc, const float (&faces)[6][6]) {
    for (int f = 0; f < 6; f++) {
        const vekFace F = gc->faces[f];
        const float got[6] = {F.pos.x, F.pos.y, F.pos.z, F.normal.x, F.normal.y, F.normal.z};
        for (int k = 0; k < 6; k++) EXPECT_EQ(got[k], faces[f][k]) << f << " " << k;
    }
}

} // namespace

// Every table entry is the formula's (float radians, double sine and cosine); the index inverts the
// quantisation, and the inputs that used to leave the table give 0 or a clamped elevation.
TEST(Graphics, NormalTableAndIndex) {
    vekVector *table = vekCreateNormalTable();
    EXPECT_EQ(table[0].x, 0.0f);
    EXPECT_EQ(table[0].y, 0.0f);
    EXPECT_EQ(table[0].z, 0.0f);
    int mismatches = 0;
    for (int e = -90; e <= 90; e++)
        for (int a = 0; a < 360; a++) {
            const double er = static_cast<float>(e * M_PI / 180.0), ar = static_cast<float>(a * M_PI / 180.0);
            const vekVector t = table[1 + a + 360 * (e + 90)];
            mismatches += t.x != static_cast<float>(std::cos(er) * std::cos(ar)) ||
                          t.y != static_cast<float>(std::cos(er) * std::sin(ar)) ||
                          t.z != static_cast<float>(std::sin(er));
        }
    EXPECT_EQ(mismatches, 0);

    struct Case {
        vekVector N;
        int index;
    };
    const float nan = std::nanf(""), inf = INFINITY;
    for (const Case &c : {Case{{1, 0, 0}, 32401}, Case{{0, 1, 0}, 32491}, Case{{0, -1, 0}, 32671},
                          Case{{0, 0, 1}, 64801}, Case{{0, 0, -1}, 1}, Case{{0, 0, 0}, 0}, Case{{-0.0f, 0, -0.0f}, 0},
                          Case{{0, 0, 1.0000002f}, 64801}, Case{{0, 0, -1.5f}, 1}, Case{{nan, 0, 0}, 0},
                          Case{{0, inf, 0}, 0}, Case{{0.5f, 0.5f, nan}, 0}}) {
        EXPECT_EQ(vekGetNormalIndex(c.N), c.index) << c.N.x << " " << c.N.y << " " << c.N.z;
    }

    // Random unit vectors land on a table entry within the quantisation (1 degree per angle).
    std::mt19937 rng(7);
    std::normal_distribution<float> g;
    for (int k = 0; k < 2000; k++) {
        const vekVector N = vekNormalizeVector({g(rng), g(rng), g(rng)});
        const int i = vekGetNormalIndex(N);
        ASSERT_GE(i, 1);
        ASSERT_LT(i, VEK_NORMAL_TABLE_SIZE);
        const vekVector t = table[i];
        EXPECT_GT(t.x * N.x + t.y * N.y + t.z * N.z, std::cos(1.5 * M_PI / 180.0)) << k;
    }
    std::free(table);
}

// A 3 x 4 x 12 scene: diagonal 13, depth cue of 27 entries, 169 SR buffers, the identity view.
TEST(Graphics, ContextGeometry) {
    ImageHolder label(vekCreateImage(3, 4, 12));
    label->val[5] = 2;
    label->val[17] = 1;
    FImageHolder scene(constantScene(label.get(), 5.0f));
    Context gc(vekCreateGraphicalContext(scene.get(), label.get()));

    EXPECT_EQ(gc->phong->ndists, 27);
    EXPECT_FLOAT_EQ(gc->phong->Idist[0], 1.0f);
    EXPECT_FLOAT_EQ(gc->phong->Idist[26], 0.8f / 27 + 0.2f);
    for (int i = 1; i < 27; i++) EXPECT_LT(gc->phong->Idist[i], gc->phong->Idist[i - 1]);
    EXPECT_FLOAT_EQ(gc->phong->ka, 0.1f);
    EXPECT_FLOAT_EQ(gc->phong->kd, 0.7f);
    EXPECT_FLOAT_EQ(gc->phong->ks, 0.2f);
    EXPECT_FLOAT_EQ(gc->phong->ns, 5.0f);
    EXPECT_EQ(gc->nobjs, 2);
    EXPECT_EQ(gc->overall_opacity, 1.0f);
    EXPECT_EQ(gc->projection_mode, 0);
    EXPECT_EQ(gc->normal, nullptr);
    EXPECT_EQ(gc->opacity, nullptr);
    // Background zero and invisible, objects white, opaque and visible.
    EXPECT_EQ(gc->attributes[0].opacity + gc->attributes[0].red + gc->attributes[0].blue, 0.0f);
    EXPECT_EQ(gc->attributes[0].visibility, 0);
    for (int o = 1; o <= 2; o++) {
        const vekObjectAttributes a = gc->attributes[o];
        EXPECT_EQ(a.opacity * a.red * a.green * a.blue, 1.0f);
        EXPECT_EQ(a.visibility, 1);
    }
    // The border keeps the labels; the context owns copies.
    EXPECT_EQ(gc->border->val[5], 2);
    EXPECT_EQ(gc->border->val[17], 1);
    EXPECT_NE(gc->label, label.get());
    EXPECT_NE(gc->scene, scene.get());

    // 169 buffers, all empty (the last one is inside the array: ASan checks the reads).
    for (int i = 0; i < 169; i++) {
        const vekSRBuffers b = gc->sr_buffers[i];
        EXPECT_TRUE(b.depth == FLT_MAX && b.opacity == 1.0f && b.voxel == -1 && b.object == -1) << i;
    }
    vekSRBuffers *own = vekCreateSRBuffers(label.get());
    EXPECT_EQ(own[168].voxel, -1);
    std::free(own);

    EXPECT_EQ(gc->view->principal_axis, 2);
    EXPECT_EQ(gc->view->nearest_octant, 0);
    EXPECT_FLOAT_EQ(gc->view->V.z, -1.0f);

    // Faces: centres as size * 0.5, last planes at size - 1, outward normals.
    const float faces[6][6] = {{1.5f, 2, 0, 0, 0, -1}, {1.5f, 2, 11, 0, 0, 1}, {1.5f, 0, 6, 0, -1, 0},
                               {1.5f, 3, 6, 0, 1, 0},   {0, 2, 6, -1, 0, 0},   {2, 2, 6, 1, 0, 0}};
    expectFaces(gc.get(), faces);
    // Octant o reverses x, y, z by its bits.
    for (int o = 0; o < 8; o++) {
        const vekFTBaccess f = gc->view->ftb[o];
        const int sizes[3] = {3, 4, 12};
        const int got[3][3] = {{f.dx, f.xo, f.xf}, {f.dy, f.yo, f.yf}, {f.dz, f.zo, f.zf}};
        for (int a = 0; a < 3; a++) {
            const bool rev = (o >> a) & 1;
            EXPECT_EQ(got[a][0], rev ? -1 : 1) << o;
            EXPECT_EQ(got[a][1], rev ? sizes[a] - 1 : 0) << o;
            EXPECT_EQ(got[a][2], rev ? -1 : sizes[a]) << o;
        }
    }

    // The rendered image is 13 x 13.
    ImageHolder img(vekSurfaceRender(gc.get()));
    EXPECT_EQ(img->xsize, 13);
    EXPECT_EQ(img->ysize, 13);
    EXPECT_EQ(img->zsize, 1);

    // Without labels: no objects, no buffers.
    Context bare(vekCreateGraphicalContext(scene.get(), nullptr));
    EXPECT_EQ(bare->nobjs, 0);
    EXPECT_EQ(bare->attributes, nullptr);
    EXPECT_EQ(bare->sr_buffers, nullptr);
    EXPECT_EQ(bare->label, nullptr);
    EXPECT_EQ(bare->border, nullptr);
}

// scene_to_image and image_to_scene are inverse; the rotation and its inverse too; the principal
// axis and the nearest octant follow the viewing direction.
TEST(Graphics, ViewDirections) {
    FImageHolder scene(vekCreateFImage(10, 6, 8));
    Context gc(vekCreateGraphicalContext(scene.get(), nullptr));
    struct Case {
        float tilt, spin;
        int axis, octant;
    };
    // The viewer looks along +z of the image; at spin 90 that is -x of the scene (so the x = X - 1
    // side is nearest), at tilt 90 it is +y of the scene (the corners at y = 0 tie up to rounding).
    for (const Case c : {Case{0, 0, 2, 0}, Case{0, 90, 0, 1}, Case{0, 180, 2, 4}, Case{90, 0, 1, -1},
                         Case{30, 200, 2, -1}, Case{-45, 75, 0, -1}}) {
        vekSetViewDir(gc.get(), c.tilt, c.spin);
        const vekViewDir *v = gc->view;
        vekMatrix *P = vekMultMatrices(v->scene_to_image, v->image_to_scene);
        vekMatrix *Q = vekMultMatrices(v->rotation, v->inv_rotation);
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++) {
                EXPECT_NEAR(matrixAt(P, i, j), i == j ? 1.0f : 0.0f, 1e-5) << c.tilt << " " << c.spin;
                EXPECT_NEAR(matrixAt(Q, i, j), i == j ? 1.0f : 0.0f, 1e-5) << c.tilt << " " << c.spin;
            }
        vekDestroyMatrix(&P);
        vekDestroyMatrix(&Q);
        EXPECT_EQ(v->principal_axis, c.axis) << c.tilt << " " << c.spin;
        if (c.octant >= 0) {
            EXPECT_EQ(v->nearest_octant, c.octant) << c.tilt << " " << c.spin;
        }
        // The scene centre lands on the image centre (D = 14, D / 2 = 7).
        const vekPoint ctr = vekTransformPoint(v->scene_to_image, {5, 3, 4});
        EXPECT_NEAR(ctr.x, 7, 1e-4);
        EXPECT_NEAR(ctr.y, 7, 1e-4);
        EXPECT_NEAR(ctr.z, 7, 1e-4);
        // In ray casting V is the direction towards the viewer in scene coordinates.
        const vekVector d = vekTransformVector(v->inv_rotation, {0, 0, 1});
        EXPECT_NEAR(v->V.x, -d.x, 1e-6);
        EXPECT_NEAR(v->V.z, -d.z, 1e-6);
    }
    // Splatting keeps V in image coordinates, ray casting turns it back.
    vekSetProjectionMode(gc.get(), 1);
    EXPECT_EQ(gc->view->V.z, -1.0f);
    EXPECT_EQ(gc->view->V.x, 0.0f);
    vekSetViewDir(gc.get(), 20, 40);
    EXPECT_EQ(gc->view->V.z, -1.0f);
    vekSetProjectionMode(gc.get(), 0);
    EXPECT_NE(gc->view->V.x, 0.0f);
}

// The setters' ranges, messages and effects; the reflections ignore values outside [0, 1].
TEST(Graphics, Setters) {
    ImageHolder label(imageOf(4, 1, 1, {1, 0, 2, 0}));
    FImageHolder scene(constantScene(label.get(), 1.0f));
    Context gc(vekCreateGraphicalContext(scene.get(), label.get()));
    vekSetObjectOpacity(gc.get(), 1, 0.5f);
    vekSetObjectOpacity(gc.get(), 2, 0.4f);
    EXPECT_FLOAT_EQ(gc->overall_opacity, 0.2f);
    vekSetObjectColor(gc.get(), 2, 0.25f, 0.5f, 1.0f);
    EXPECT_EQ(gc->attributes[2].green, 0.5f);
    vekSetObjectVisibility(gc.get(), 1, 0);
    EXPECT_EQ(gc->attributes[1].visibility, 0);

    const std::string out = stdoutOf([&] {
        EXPECT_EQ(stderrOf([&] {
                      vekSetDiffuseReflection(gc.get(), 1.5f);
                      vekSetAmbientReflection(gc.get(), -0.1f);
                      vekSetSpecularReflection(gc.get(), std::nanf(""));
                  }),
                  "");
    });
    EXPECT_EQ(out, "");
    EXPECT_FLOAT_EQ(gc->phong->kd, 0.7f);
    EXPECT_FLOAT_EQ(gc->phong->ka, 0.1f);
    EXPECT_FLOAT_EQ(gc->phong->ks, 0.2f);
    vekSetDiffuseReflection(gc.get(), 1.0f);
    vekSetAmbientReflection(gc.get(), 0.0f);
    vekSetSpecularReflection(gc.get(), 0.3f);
    EXPECT_EQ(gc->phong->kd, 1.0f);
    EXPECT_EQ(gc->phong->ka, 0.0f);
    EXPECT_EQ(gc->phong->ks, 0.3f);

    struct Case {
        std::function<void()> call;
        std::string message;
    };
    vekGraphicalContext *g = gc.get();
    const Case cases[] = {
        {[g] { vekSetObjectColor(g, 0, 1, 1, 1); }, "vekSetObjectColor: Invalid object"},
        {[g] { vekSetObjectColor(g, 3, 1, 1, 1); }, "vekSetObjectColor: Invalid object"},
        {[g] { vekSetObjectColor(g, 1, 1, 1.01f, 1); }, "vekSetObjectColor: Invalid color value"},
        {[g] { vekSetObjectColor(g, 1, -0.1f, 0, 0); }, "vekSetObjectColor: Invalid color value"},
        {[g] { vekSetObjectOpacity(g, -1, 0.5f); }, "vekSetObjectOpacity: Invalid object"},
        {[g] { vekSetObjectOpacity(g, 1, 1.5f); }, "vekSetObjectOpacity: Invalid opacity value"},
        {[g] { vekSetObjectOpacity(g, 1, std::nanf("")); }, "vekSetObjectOpacity: Invalid opacity value"},
        {[g] { vekSetObjectVisibility(g, 3, 1); }, "vekSetObjectVisibility: Invalid object"},
        {[g] { vekSetObjectVisibility(g, 1, 2); }, "vekSetObjectVisibility: Invalid visibility value"},
        {[] { vekSetObjectOpacity(nullptr, 1, 0.5f); }, "vekSetObjectOpacity: Graphical Context is NULL"},
    };
    for (const Case &c : cases) EXPECT_EQ(fatalOf(c.call), c.message);
    // Failing calls changed nothing.
    EXPECT_FLOAT_EQ(gc->overall_opacity, 0.2f);
    EXPECT_EQ(gc->attributes[1].red, 1.0f);
}

// Phong and depth shading against their formulas.
TEST(Graphics, Shading) {
    FImageHolder scene(vekCreateFImage(3, 4, 12));
    Context gc(vekCreateGraphicalContext(scene.get(), nullptr));
    const vekVector V = gc->view->V; // (0, 0, -1)
    const float *Idist = gc->phong->Idist;
    for (const float dist : {0.0f, 5.7f, 26.0f}) {
        const int d = static_cast<int>(dist);
        EXPECT_FLOAT_EQ(vekPhongShading(gc.get(), 0, V, dist), 0.1f + Idist[d] * (0.7f + 0.2f));
        // N . V = 0.5: r = -0.5, no specular term.
        const vekVector N{std::sqrt(0.75f), 0.0f, -0.5f};
        EXPECT_FLOAT_EQ(vekPhongShading(gc.get(), 0, N, dist), 0.1f + Idist[d] * 0.7f * 0.5f);
        // N . V = 0.9: r = 0.62, specular r^5.
        const vekVector M{std::sqrt(1 - 0.81f), 0.0f, -0.9f};
        const float r = 2 * 0.9f * 0.9f - 1;
        EXPECT_NEAR(vekPhongShading(gc.get(), 0, M, dist), 0.1f + Idist[d] * (0.7f * 0.9f + 0.2f * std::pow(r, 5.0f)),
                    1e-5);
        // Facing away, or perpendicular: nothing, not even the ambient term.
        EXPECT_EQ(vekPhongShading(gc.get(), 0, {0, 0, 1}, dist), 0.0f);
        EXPECT_EQ(vekPhongShading(gc.get(), 0, {1, 0, 0}, dist), 0.0f);
        EXPECT_EQ(vekDepthShading(gc.get(), 0, N, dist), Idist[d]);
        EXPECT_EQ(vekDepthShading(gc.get(), 0, {1, 0, 0}, dist), 0.0f);
    }
    // A depth beyond the cue reads its last entry.
    EXPECT_EQ(vekDepthShading(gc.get(), 0, V, 1e6f), Idist[26]);
    EXPECT_EQ(vekDepthShading(gc.get(), 0, V, -50.0f), Idist[0]);
}

// The opacity ramp over [thres, M], only where the scene lies in [minval, maxval]; other voxels keep
// what they had.
TEST(Graphics, SceneOpacity) {
    const int n = 40;
    std::vector<int> g(n);
    std::vector<float> s(n);
    for (int i = 0; i < n; i++) {
        g[i] = (i * 7) % 41;
        s[i] = static_cast<float>(i % 10);
    }
    ImageHolder grad(imageOf(n, 1, 1, g));
    FImageHolder scene(fimageOf(n, 1, 1, s));
    Context gc(vekCreateGraphicalContext(scene.get(), nullptr));
    vekSetSceneOpacity(gc.get(), grad.get(), 10, 2.0f, 7.0f, 0.8f);
    const int M = vekMaximumValue(grad.get());
    for (int i = 0; i < n; i++) {
        const bool in = s[i] >= 2 && s[i] <= 7 && g[i] > 10;
        const float expect = in ? (1 - static_cast<float>(g[i] - 10) / (M - 10)) * 0.8f : 0.0f;
        EXPECT_NEAR(gc->opacity->val[i], expect, 1e-6) << i;
        if (in) {
            EXPECT_LT(gc->opacity->val[i], 0.8f);
        }
        if (g[i] == M && in) {
            EXPECT_EQ(gc->opacity->val[i], 0.0f);
        }
    }
    // A second call writes only its voxels.
    gc->opacity->val[0] = 0.33f;
    vekSetSceneOpacity(gc.get(), grad.get(), 39, 0.0f, 9.0f, 1.0f);
    EXPECT_EQ(gc->opacity->val[0], 0.33f);
    // A negative threshold is 0.9 of Otsu's.
    Context o(vekCreateGraphicalContext(scene.get(), nullptr));
    vekSetSceneOpacity(o.get(), grad.get(), -1, -100.0f, 100.0f, 1.0f);
    const int otsu = vekOtsu(grad.get());
    const int th = static_cast<int>(otsu - 0.1 * otsu);
    for (int i = 0; i < n; i++) EXPECT_EQ(o->opacity->val[i] > 0, g[i] > th && g[i] < M) << i;

    ImageHolder other(vekCreateImage(n, 2, 1));
    EXPECT_EQ(fatalOf([&] { vekSetSceneOpacity(gc.get(), other.get(), 1, 0, 1, 1); }).rfind(
                  "vekSetSceneOpacity: Images with different domains", 0),
              0u);
}

// On a bright ball, object normals (both methods) and scene normals point outwards.
TEST(Graphics, NormalsOnABall) {
    const int N = 24;
    const std::vector<Ball> balls{{11.5f, 12.0f, 11.0f, 7.0f, 1}};
    ImageHolder label(ballLabels(N, N, N, balls));
    FImageHolder scene(ballScene(N, N, N, balls));
    Context gc(vekCreateGraphicalContext(scene.get(), label.get()));

    const auto outward = [&](const char *what) {
        int border = 0, good = 0;
        for (int p = 0; p < label->n; p++) {
            if (gc->border->val[p] == 0) continue;
            border++;
            const vekVector n = gc->phong->normal_table[gc->normal->val[p]];
            const int x = p % N, y = (p / N) % N, z = p / (N * N);
            const vekVector r = vekNormalizeVector({x - balls[0].cx, y - balls[0].cy, z - balls[0].cz});
            good += n.x * r.x + n.y * r.y + n.z * r.z > 0.9f;
        }
        EXPECT_GT(border, 300) << what;
        EXPECT_GE(good, 0.95 * border) << what;
    };
    for (const char method : {0, 1}) {
        vekSetObjectNormal(gc.get(), method);
        for (int p = 0; p < label->n; p++) {
            ASSERT_EQ(gc->opacity->val[p], gc->border->val[p] != 0 ? 1.0f : 0.0f) << p;
            if (gc->border->val[p] == 0) {
                ASSERT_EQ(gc->normal->val[p], 0) << p;
            }
        }
        outward(method == 0 ? "scene method" : "distance method");
    }

    // Scene normals where the opacity (from a gradient that peaks off the ball) is positive.
    ImageHolder grad(vekCreateImage(N, N, N));
    for (int p = 0; p < grad->n; p++) grad->val[p] = gc->border->val[p] != 0 ? 60 : 0;
    grad->val[0] = 100;
    vekDestroyFImage(&gc->opacity);
    vekSetSceneOpacity(gc.get(), grad.get(), 50, -1.0f, 1000.0f, 1.0f);
    EXPECT_FLOAT_EQ(gc->opacity->val[gc->label->n / 2 + N / 2], 0.0f);
    vekSetSceneNormal(gc.get());
    for (int p = 0; p < label->n; p++) ASSERT_EQ(gc->normal->val[p] != 0, gc->border->val[p] != 0) << p;
    outward("scene normals");
}

// Scene normals equal the sum of their definition, voxel by voxel in the relation's order, on
// the border and the interior paths alike; voxels without opacity get no normal.
TEST(Graphics, SceneNormalsEqualTheirSum) {
    const int X = 13, Y = 11, Z = 9;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> val(0.0f, 100.0f);
    FImageHolder scene(vekCreateFImage(X, Y, Z));
    for (int p = 0; p < scene->n; p++) scene->val[p] = val(rng);
    Context gc(vekCreateGraphicalContext(scene.get(), nullptr));
    gc->opacity = vekCreateFImage(X, Y, Z);
    for (int p = 0; p < scene->n; p++) gc->opacity->val[p] = val(rng) < 60.0f ? 0.5f : 0.0f;
    vekSetSceneNormal(gc.get());
    vekAdjRel *A = vekSpheric(3.0f);
    int mismatches = 0, normals = 0;
    for (int z = 0; z < Z; z++)
        for (int y = 0; y < Y; y++)
            for (int x = 0; x < X; x++) {
                const int p = x + X * (y + Y * z);
                int expect = 0;
                if (gc->opacity->val[p] > 0) {
                    vekVector G{0, 0, 0};
                    for (int l = 1; l < A->n; l++) {
                        const int qx = x + A->dx[l], qy = y + A->dy[l], qz = z + A->dz[l];
                        if (qx < 0 || qy < 0 || qz < 0 || qx >= X || qy >= Y || qz >= Z) continue;
                        const float len = std::sqrt(static_cast<float>(A->dx[l] * A->dx[l] + A->dy[l] * A->dy[l] +
                                                                       A->dz[l] * A->dz[l]));
                        const float d = scene->val[qx + X * (qy + Y * qz)] - scene->val[p];
                        G.x += d * (A->dx[l] / len);
                        G.y += d * (A->dy[l] / len);
                        G.z += d * (A->dz[l] / len);
                    }
                    const vekVector N = vekNormalizeVector(G);
                    expect = vekGetNormalIndex({-N.x, -N.y, -N.z});
                    normals++;
                }
                mismatches += gc->normal->val[p] != expect;
            }
    vekDestroyAdjRel(&A);
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(normals, 500);
}

// Creation refuses what the context cannot render; destroying releases everything, also without
// objects (ASan's leak check watches), and a null context only warns.
TEST(Graphics, ContextLifecycle) {
    FImageHolder scene(vekCreateFImage(4, 3, 2));
    ImageHolder wrong(vekCreateImage(4, 3, 3));
    ImageHolder negative(vekCreateImage(4, 3, 2));
    negative->val[7] = -2;
    EXPECT_EQ(fatalOf([&] { vekCreateGraphicalContext(scene.get(), wrong.get()); })
                  .rfind("vekCreateGraphicalContext: Images with different domains", 0),
              0u);
    EXPECT_EQ(fatalOf([&] { vekCreateGraphicalContext(scene.get(), negative.get()); }),
              "vekCreateGraphicalContext: Invalid negative label: -2");
    EXPECT_EQ(fatalOf([&] { vekCreateGraphicalContext(nullptr, nullptr); }),
              "vekCreateGraphicalContext: Scene is NULL");

    ImageHolder zeros(vekCreateImage(4, 3, 2));
    vekGraphicalContext *gc = vekCreateGraphicalContext(scene.get(), zeros.get());
    EXPECT_EQ(gc->nobjs, 0);
    EXPECT_NE(gc->sr_buffers, nullptr);
    vekSetObjectNormal(gc, 0);
    vekDestroyGraphicalContext(&gc);
    EXPECT_EQ(gc, nullptr);
    EXPECT_NE(stdoutOf([&] { vekDestroyGraphicalContext(&gc); }).find("Graphical context is already NULL"),
              std::string::npos);
    vekPhongModel *ph = vekCreatePhongModel(scene.get());
    EXPECT_EQ(ph->ndists, 2 * diagonal(4, 3, 2) + 1);
    vekDestroyPhongModel(&ph);
    vekDestroyPhongModel(&ph);
    int nobjs = -1;
    vekObjectAttributes *att = vekCreateObjectAttributes(zeros.get(), &nobjs);
    EXPECT_EQ(nobjs, 0);
    EXPECT_EQ(att[0].visibility, 0);
    std::free(att);
}

// The face test: a ray parallel to faces ignores them, a ray through a corner touches one rounded
// point and misses, a tilted ray is clipped at its rounded entry and exit.
TEST(Rendering, IntersectionPoints) {
    FImageHolder scene(vekCreateFImage(8, 6, 4));
    Context gc(vekCreateGraphicalContext(scene.get(), nullptr));
    vekPoint P1, Pn;
    ASSERT_TRUE(vekIntersectionPoints(gc.get(), &P1, &Pn, {-5, 2, 3}, {1, 0, 0}));
    EXPECT_EQ(P1.x, 0.0f);
    EXPECT_EQ(Pn.x, 7.0f);
    EXPECT_EQ(P1.y, 2.0f);
    EXPECT_EQ(Pn.z, 3.0f);
    const float h = std::sqrt(0.5f);
    EXPECT_FALSE(vekIntersectionPoints(gc.get(), &P1, &Pn, {-2, 2, 0}, {h, -h, 0}));
    EXPECT_EQ(P1.x + P1.y + P1.z + Pn.x + Pn.y + Pn.z, 0.0f);
    EXPECT_FALSE(vekIntersectionPoints(gc.get(), &P1, &Pn, {-5, 20, 3}, {1, 0, 0}));
    // Through the edge x = 7, z = 0 only: a miss. Then entering through z = 0 and leaving through
    // x = 7, y rounded at both ends.
    const vekVector d = vekNormalizeVector({1, 0.2f, 1});
    EXPECT_FALSE(vekIntersectionPoints(gc.get(), &P1, &Pn, {5, 1, -2}, d));
    ASSERT_TRUE(vekIntersectionPoints(gc.get(), &P1, &Pn, {3, 1, -2}, d));
    EXPECT_EQ(P1.x, 5.0f);
    EXPECT_EQ(P1.y, 1.0f);
    EXPECT_EQ(P1.z, 0.0f);
    EXPECT_EQ(Pn.x, 7.0f);
    EXPECT_EQ(Pn.y, 2.0f);
    EXPECT_EQ(Pn.z, 2.0f);
}

// Surface ray casting with normals lights pixels only inside the silhouette widened by the
// one-voxel cross, and every pixel two pixels inside it; at spin 90 the silhouette is taken
// along x.
TEST(Rendering, RayCastingSilhouette) {
    const int X = 24, Y = 20, Z = 16, D = diagonal(X, Y, Z), H = D / 2;
    const std::vector<Ball> balls{{6, 9, 7, 4.5f, 1}, {17, 10, 8, 5, 2}, {12, 15, 5, 2.5f, 3}};
    ImageHolder label(ballLabels(X, Y, Z, balls));
    FImageHolder scene(ballScene(X, Y, Z, balls));
    Context gc(vekCreateGraphicalContext(scene.get(), label.get()));
    vekSetObjectNormal(gc.get(), 0);
    struct View {
        float spin;
        std::function<vekVoxel(int, int, int)> map;
    };
    const View views[] = {
        {0, [&](int u, int v, int t) { return vekVoxel{u - H + X / 2, v - H + Y / 2, t, 0}; }},
        {90, [&](int u, int v, int t) { return vekVoxel{X - 1 - t, v - H + Y / 2, u - H + Z / 2, 0}; }},
    };
    for (const View &view : views) {
        vekSetViewDir(gc.get(), 0, view.spin);
        ImageHolder img(vekSurfaceRender(gc.get()));
        ASSERT_EQ(img->xsize, D);
        const std::vector<bool> lit = litPixels(img.get());
        const std::vector<bool> sil = silhouette(label.get(), D, view.map);
        EXPECT_GT(countOf(sil), 100);
        EXPECT_TRUE(subset(lit, morph(sil, D, 1, true))) << view.spin;
        EXPECT_TRUE(subset(morph(sil, D, -2, false), lit)) << view.spin;
        // Neutral chroma: the objects are white.
        for (int i = 0; i < img->n; i++) ASSERT_EQ(img->Cb[i], 128);
    }
}

// A ball centred in the scene renders alike from spins 0, 90 and 180 (within one pixel).
TEST(Rendering, BallAlikeAcrossSpins) {
    const int N = 24;
    const std::vector<Ball> balls{{12, 12, 12, 7, 1}};
    ImageHolder label(ballLabels(N, N, N, balls));
    FImageHolder scene(ballScene(N, N, N, balls));
    Context gc(vekCreateGraphicalContext(scene.get(), label.get()));
    vekSetObjectNormal(gc.get(), 1);
    std::vector<std::vector<bool>> masks;
    for (const float spin : {0.0f, 90.0f, 180.0f}) {
        vekSetViewDir(gc.get(), 0, spin);
        ImageHolder img(vekSurfaceRender(gc.get()));
        masks.push_back(litPixels(img.get()));
    }
    const int D = diagonal(N, N, N);
    EXPECT_GT(countOf(masks[0]), 100);
    for (int k = 1; k < 3; k++) {
        EXPECT_TRUE(subset(masks[k], morph(masks[0], D, 1, false))) << k;
        EXPECT_TRUE(subset(masks[0], morph(masks[k], D, 1, false))) << k;
    }
}

// Two slabs of opacity 0.5 one behind the other give 0.5 + 0.25 of their colour with full shading;
// an opaque front slab hides the back one; an invisible one lets it through.
TEST(Rendering, SemiTransparentLayers) {
    const int X = 10, Y = 10, Z = 12, D = diagonal(X, Y, Z), H = D / 2;
    ImageHolder label(vekCreateImage(X, Y, Z));
    for (int p = 0; p < label->n; p++) {
        const int z = p / (X * Y);
        label->val[p] = z >= 2 && z <= 4 ? 1 : z >= 7 && z <= 9 ? 2 : 0;
    }
    FImageHolder scene(constantScene(label.get(), 100.0f));
    Context gc(vekCreateGraphicalContext(scene.get(), label.get()));
    vekSetObjectNormal(gc.get(), 0);
    vekSetAmbientReflection(gc.get(), 1.0f); // full shading wherever a surface faces the viewer
    vekSetDiffuseReflection(gc.get(), 0.0f);
    vekSetSpecularReflection(gc.get(), 0.0f);
    const int centre = (X / 2 + H - X / 2) + (Y / 2 + H - Y / 2) * D;
    struct Case {
        float o1, o2;
        char vis1;
        float r1, g1, r2, g2;
        float R, G;
    };
    for (const Case &c : {Case{0.5f, 0.5f, 1, 1, 1, 1, 1, 0.75f, 0.75f}, Case{0.5f, 0.5f, 1, 1, 0, 0, 1, 0.5f, 0.25f},
                          Case{1, 0.5f, 1, 1, 0, 0, 1, 1, 0}, Case{1, 0.5f, 0, 1, 0, 0, 1, 0, 0.5f}}) {
        vekSetObjectOpacity(gc.get(), 1, c.o1);
        vekSetObjectOpacity(gc.get(), 2, c.o2);
        vekSetObjectVisibility(gc.get(), 1, c.vis1);
        vekSetObjectColor(gc.get(), 1, c.r1, c.g1, 0);
        vekSetObjectColor(gc.get(), 2, c.r2, c.g2, 0);
        ImageHolder img(vekSurfaceRender(gc.get()));
        const vekColor e = ycbcr(static_cast<int>(c.R * 255), static_cast<int>(c.G * 255), 0);
        EXPECT_EQ(img->val[centre], e.val[0]) << c.R << " " << c.G;
        EXPECT_EQ(img->Cb[centre], e.val[1]);
        EXPECT_EQ(img->Cr[centre], e.val[2]);
        float R, G, B;
        vekAdjRel *A = vekSpheric(1.0f);
        const vekPoint P0 = vekTransformPoint(gc->view->image_to_scene, {static_cast<float>(centre % D),
                                                                          static_cast<float>(centre / D), -D * 0.5f});
        vekPoint P1, Pn;
        ASSERT_TRUE(vekIntersectionPoints(gc.get(), &P1, &Pn, P0, {0, 0, 1}));
        vekSurfaceShadingAlongRay(gc.get(), &R, &G, &B, A, P0, P1, Pn);
        vekDestroyAdjRel(&A);
        EXPECT_FLOAT_EQ(R, c.R);
        EXPECT_FLOAT_EQ(G, c.G);
        EXPECT_EQ(B, 0.0f);
    }
}

// The hit-buffer path: each ray's first visible border voxel, normals estimated on the hit buffers;
// a hit with fewer than three hit neighbours renders black.
TEST(Rendering, HitBuffers) {
    const int X = 16, Y = 16, Z = 10, D = diagonal(X, Y, Z), H = D / 2;
    ImageHolder label(vekCreateImage(X, Y, Z));
    for (int z = 3; z < 8; z++)
        for (int y = 3; y < 13; y++)
            for (int x = 3; x < 13; x++) label->val[x + X * (y + Y * z)] = 1;
    FImageHolder scene(constantScene(label.get(), 50.0f));
    Context gc(vekCreateGraphicalContext(scene.get(), label.get()));
    const vekColor black = ycbcr(0, 0, 0);

    ImageHolder img(vekSurfaceRender(gc.get()));
    const int centre = (8 + H - X / 2) + (8 + H - Y / 2) * D;
    const vekSRBuffers hit = gc->sr_buffers[centre];
    EXPECT_EQ(hit.voxel, 8 + X * (8 + Y * 3)); // the front face, z = 3
    EXPECT_EQ(hit.object, 1);
    EXPECT_FLOAT_EQ(hit.depth, 2 + D * 0.5f + H - Z / 2); // found from z = 2, the image plane at z = -19.5
    // The front face is flat and faces the viewer.
    vekAdjRel *A = vekClockCircular(3.0f);
    const vekVector N = vekObjectNormalOnTheFly(gc.get(), img.get(), centre, A);
    EXPECT_NEAR(N.z, -1.0f, 1e-6);
    EXPECT_GT(img->val[centre], black.val[0]);
    // Interior pixels of the face are lit; pixels whose ray misses the box stay 0.
    for (int y = 5; y < 11; y++)
        for (int x = 5; x < 11; x++) EXPECT_GT(img->val[(x + H - X / 2) + (y + H - Y / 2) * D], black.val[0]);
    EXPECT_EQ(img->val[0], 0);

    // Fewer than three hit neighbours: no normal, a black pixel.
    for (int i = 0; i < D * D; i++) gc->sr_buffers[i] = {FLT_MAX, 1.0f, -1, -1};
    gc->sr_buffers[centre] = {20.0f, 1.0f, 8 + X * (8 + Y * 3), 1};
    gc->sr_buffers[centre + 1] = {20.0f, 1.0f, 9 + X * (8 + Y * 3), 1};
    gc->sr_buffers[centre + D] = {20.0f, 1.0f, 8 + X * (9 + Y * 3), 1};
    const vekVector none = vekObjectNormalOnTheFly(gc.get(), img.get(), centre, A);
    EXPECT_EQ(none.x * none.x + none.y * none.y + none.z * none.z, 0.0f);
    ImageHolder two(vekCreateImage(D, D, 1));
    vekSetCbCr(two.get(), 128);
    vekRenderFromSRBuffers(gc.get(), two.get());
    EXPECT_EQ(two->val[centre], black.val[0]);
    EXPECT_EQ(two->Cb[centre], black.val[1]);
    EXPECT_EQ(two->val[0], 0); // no voxel: untouched
    gc->sr_buffers[centre - 1] = {20.0f, 1.0f, 7 + X * (8 + Y * 3), 1};
    const vekVector three = vekObjectNormalOnTheFly(gc.get(), img.get(), centre, A);
    EXPECT_NEAR(std::fabs(three.z), 1.0f, 1e-6);
    vekDestroyAdjRel(&A);

    // An invisible object is skipped; semi-transparent objects need normals.
    vekSetObjectVisibility(gc.get(), 1, 0);
    ImageHolder hidden(vekSurfaceRender(gc.get()));
    EXPECT_EQ(gc->sr_buffers[centre].voxel, -1);
    for (int i = 0; i < hidden->n; i++) ASSERT_LE(hidden->val[i], 0) << i;
    vekSetObjectVisibility(gc.get(), 1, 1);
    vekSetObjectOpacity(gc.get(), 1, 0.5f);
    EXPECT_EQ(fatalOf([&] { vekSurfaceRender(gc.get()); }),
              "vekSurfaceRenderingByRayCasting: Semi-transparent objects require to set object normals");
}

// Splatting needs an overall opacity of exactly 1; a second render starts from fresh buffers and
// equals the first; the splats lie where ray casting sees the objects.
TEST(Rendering, Splatting) {
    const int N = 20, D = diagonal(N, N, N);
    const std::vector<Ball> balls{{7, 8, 9, 4, 1}, {13, 12, 10, 4, 2}};
    ImageHolder label(ballLabels(N, N, N, balls));
    FImageHolder scene(ballScene(N, N, N, balls));
    Context gc(vekCreateGraphicalContext(scene.get(), label.get()));
    vekSetObjectNormal(gc.get(), 0);
    vekSetObjectColor(gc.get(), 2, 1, 0, 0);
    for (const float spin : {0.0f, 130.0f}) {
        vekSetViewDir(gc.get(), 25, spin);
        ImageHolder cast(vekSurfaceRender(gc.get()));
        vekSetProjectionMode(gc.get(), 1);
        ImageHolder first(vekSurfaceRender(gc.get()));
        ImageHolder second(vekSurfaceRender(gc.get()));
        vekSetProjectionMode(gc.get(), 0);
        EXPECT_EQ(valuesOf(first.get()), valuesOf(second.get()));
        const std::vector<bool> splats = litPixels(first.get()), seen = litPixels(cast.get());
        EXPECT_GT(countOf(splats), 50);
        EXPECT_TRUE(subset(splats, morph(seen, D, 2, false)));
        EXPECT_TRUE(subset(morph(seen, D, -2, false), splats));
    }
    vekSetObjectOpacity(gc.get(), 1, 0.99f);
    vekSetProjectionMode(gc.get(), 1);
    EXPECT_EQ(fatalOf([&] { vekSurfaceRender(gc.get()); }),
              "vekSurfaceRenderingBySplatting: This function needs to be extended for semi-transparent voxel "
              "splatting by creating a buffer for each object in order to avoid multiple voxels of a same object to "
              "be splatted onto a same pixel");
    vekSetObjectOpacity(gc.get(), 1, 1.0f);
    gc->view->principal_axis = 3;
    EXPECT_EQ(fatalOf([&] { vekSurfaceRender(gc.get()); }), "vekSurfaceRenderingBySplatting: Invalid principal axis");
    gc->view->principal_axis = 2;

    // Without normals the render falls back to ray casting, with a warning.
    Context plain(vekCreateGraphicalContext(scene.get(), label.get()));
    vekSetProjectionMode(plain.get(), 1);
    vekImage *img = nullptr;
    EXPECT_NE(stdoutOf([&] { img = vekSurfaceRender(plain.get()); }).find("Changing projection mode to ray casting"),
              std::string::npos);
    EXPECT_EQ(plain->projection_mode, 0);
    vekDestroyImage(&img);
}

// Volume rendering lights pixels only where the opacity map projects, at the centring offset.
TEST(Rendering, VolumeRendering) {
    const int X = 20, Y = 16, Z = 12, D = diagonal(X, Y, Z), H = D / 2;
    const std::vector<Ball> balls{{8, 7, 6, 4, 1}, {14, 9, 5, 3, 2}};
    ImageHolder label(ballLabels(X, Y, Z, balls));
    FImageHolder scene(ballScene(X, Y, Z, balls));
    Context gc(vekCreateGraphicalContext(scene.get(), nullptr));
    EXPECT_EQ(fatalOf([&] { vekVolumeRender(gc.get()); }), "vekVolumeRender: Set opacity scene");
    EXPECT_EQ(fatalOf([&] { vekSetSceneNormal(gc.get()); }), "vekSetSceneNormal: Set scene opacity first");
    EXPECT_EQ(fatalOf([&] { vekSetObjectNormal(gc.get(), 0); }), "vekSetObjectNormal: Object labels are required");
    EXPECT_EQ(fatalOf([&] { vekSurfaceRender(gc.get()); }), "vekSurfaceRender: There are no objects for visualization");
    EXPECT_EQ(fatalOf([&] { vekOpacityValueAtPoint(gc.get(), {1, 1, 1}); }),
              "vekOpacityValueAtPoint: Cannot interpolate opacities");

    ImageHolder grad(vekCreateImage(X, Y, Z));
    for (int p = 0; p < grad->n; p++) grad->val[p] = static_cast<int>(scene->val[p] > 20 && scene->val[p] < 180) * 50;
    grad->val[0] = 100;
    vekSetSceneOpacity(gc.get(), grad.get(), 10, 0.0f, 1000.0f, 0.7f);
    vekSetProjectionMode(gc.get(), 1);
    vekImage *img = nullptr;
    EXPECT_NE(stdoutOf([&] { img = vekVolumeRender(gc.get()); }).find("Changing projection mode to ray casting"),
              std::string::npos);
    ImageHolder out(img);
    ASSERT_NE(gc->normal, nullptr);
    ASSERT_EQ(out->xsize, D);
    EXPECT_EQ(out->Cb, nullptr);
    std::vector<bool> lit(out->n), proj(out->n);
    for (int i = 0; i < out->n; i++) {
        lit[i] = out->val[i] > 0;
        EXPECT_LE(out->val[i], 255);
        const int x = i % D - H + X / 2, y = i / D - H + Y / 2;
        if (x < 0 || y < 0 || x >= X || y >= Y) continue;
        for (int z = 0; z < Z; z++) proj[i] = proj[i] || gc->opacity->val[x + X * (y + Y * z)] > 0;
    }
    EXPECT_GT(countOf(lit), 50);
    EXPECT_TRUE(subset(lit, proj));

    // Interpolation: the last column weighs both corners with 0; inside, trilinear.
    vekFImage *op = gc->opacity;
    for (int p = 0; p < op->n; p++) op->val[p] = static_cast<float>(p % X);
    EXPECT_FLOAT_EQ(vekOpacityValueAtPoint(gc.get(), {3.25f, 4, 5}), 3.25f);
    EXPECT_EQ(vekOpacityValueAtPoint(gc.get(), {static_cast<float>(X - 1), 4, 5}), 0.0f);
    EXPECT_EQ(vekOpacityValueAtPoint(gc.get(), {-1.2f, 4, 5}), 0.0f); // corners and nearest voxel outside
    EXPECT_EQ(vekOpacityValueAtPoint(gc.get(), {1e30f, 4, 5}), 0.0f);
}

// ---- The ray walkers against a plain model of their steps ----

namespace {

// A ray from P1 to Pn one unit per step along its major axis (ties to the earlier axis), the other
// axes by their share, positions summed in float; each position handed to step() until it says stop.
void walkModel(vekPoint P1, vekPoint Pn, const std::function<bool(vekPoint)> &step) {
    const float D[3] = {Pn.x - P1.x, Pn.y - P1.y, Pn.z - P1.z};
    float inc[3] = {0, 0, 0};
    int n = 1;
    if (!(std::fabs(D[0]) <= 1e-7 && std::fabs(D[1]) <= 1e-7 && std::fabs(D[2]) <= 1e-7)) {
        const float a[3] = {std::fabs(D[0]), std::fabs(D[1]), std::fabs(D[2])};
        const int major = a[0] >= a[1] && a[0] >= a[2] ? 0 : a[1] >= a[0] && a[1] >= a[2] ? 1 : 2;
        n = static_cast<int>(a[major] + 1.0f);
        for (int k = 0; k < 3; k++) inc[k] = k == major ? (D[k] >= 0 ? 1.0f : -1.0f) : D[k] / a[major];
    }
    vekPoint P = P1;
    for (int s = 0; s < n; s++) {
        if (!step(P)) return;
        P.x += inc[0];
        P.y += inc[1];
        P.z += inc[2];
    }
}

// The voxel a walk position rounds to (half away from zero), or -1 outside.
int roundedVoxel(const vekFImage *s, vekPoint P) {
    const int x = static_cast<int>(std::round(P.x)), y = static_cast<int>(std::round(P.y)),
              z = static_cast<int>(std::round(P.z));
    if (x < 0 || y < 0 || z < 0 || x >= s->xsize || y >= s->ysize || z >= s->zsize) return -1;
    return x + s->xsize * (y + s->ysize * z);
}

// Trilinear weights as the renderers define them: on the last column the upper corner is the lower
// one, so both weights of that axis are 0 at x = x0.
template <typename Fetch>
std::vector<float> interpolatedModel(const vekFImage *s, vekPoint P, int ncomp, Fetch fetch) {
    const auto axis = [](float c, int size, int &c0, int &c1) {
        c0 = static_cast<int>(c);
        c1 = static_cast<int>(c + 1);
        if (c1 == size) c1 = c0;
    };
    int x0, x1, y0, y1, z0, z1;
    axis(P.x, s->xsize, x0, x1);
    axis(P.y, s->ysize, y0, y1);
    axis(P.z, s->zsize, z0, z1);
    const int cx[2] = {x0, x1}, cy[2] = {y0, y1}, cz[2] = {z0, z1};
    for (int c : {x0, x1}) EXPECT_TRUE(c >= 0 && c < s->xsize);
    for (int c : {y0, y1}) EXPECT_TRUE(c >= 0 && c < s->ysize);
    for (int c : {z0, z1}) EXPECT_TRUE(c >= 0 && c < s->zsize);
    std::vector<float> v(ncomp);
    for (int k = 0; k < ncomp; k++) {
        float c[8];
        for (int i = 0; i < 8; i++) c[i] = fetch(cx[i & 1] + s->xsize * (cy[(i >> 1) & 1] + s->ysize * cz[i >> 2]), k);
        const float X1 = x1 - P.x, X0 = P.x - x0, Y1 = y1 - P.y, Y0 = P.y - y0, Z1 = z1 - P.z, Z0 = P.z - z0;
        v[k] = Z1 * (Y1 * (X1 * c[0] + X0 * c[1]) + Y0 * (X1 * c[2] + X0 * c[3])) +
               Z0 * (Y1 * (X1 * c[4] + X0 * c[5]) + Y0 * (X1 * c[6] + X0 * c[7]));
    }
    return v;
}

vekVector normalModel(const vekGraphicalContext *gc, vekPoint P) {
    const vekVector *table = gc->phong->normal_table;
    const int *nv = gc->normal->val;
    const std::vector<float> v = interpolatedModel(gc->scene, P, 3, [&](int q, int k) {
        const vekVector n = table[nv[q]];
        return k == 0 ? n.x : k == 1 ? n.y : n.z;
    });
    return {v[0], v[1], v[2]};
}

// ka + Idist[depth] (kd c + ks r^ceil(ns)), c = N . V, r = 2 c^2 - 1.
float phongModel(const vekGraphicalContext *gc, vekVector N, float dist) {
    const vekPhongModel *ph = gc->phong;
    const vekVector V = gc->view->V;
    const float c = N.x * V.x + N.y * V.y + N.z * V.z;
    if (c < 1e-7) return 0.0f;
    const float r = 2 * c * c - 1;
    float s = 0;
    if (r > 1e-7) {
        s = 1;
        for (int i = 0; i < static_cast<int>(std::ceil(ph->ns)); i++) s *= r;
    }
    return ph->ka + ph->Idist[static_cast<int>(dist)] * (ph->kd * c + ph->ks * s);
}

struct VolumeModel {
    float value = 0;
    int semiTransparent = 0; // samples with 0 < a < 1 whose shading is neither 0 nor 1
};

// Front-to-back compositing: value += T (phong a), T = T (1 - a) in double, while T > 1e-7, at
// every position whose rounded voxel has a positive opacity.
VolumeModel volumeModel(const vekGraphicalContext *gc, vekPoint P0, vekPoint P1, vekPoint Pn) {
    VolumeModel m;
    double T = 1.0;
    walkModel(P1, Pn, [&](vekPoint P) {
        if (!(T > 1e-7)) return false;
        const int p = roundedVoxel(gc->scene, P);
        if (p < 0 || !(gc->opacity->val[p] > 0)) return true;
        const float dist = std::sqrt((P.x - P0.x) * (P.x - P0.x) + (P.y - P0.y) * (P.y - P0.y) + (P.z - P0.z) * (P.z - P0.z));
        const float a = interpolatedModel(gc->scene, P, 1, [&](int q, int) { return gc->opacity->val[q]; })[0];
        const float shade = phongModel(gc, normalModel(gc, P), dist);
        m.value += static_cast<float>(T) * (shade * a);
        T *= 1.0 - a;
        if (a > 0 && a < 1 && shade > 0 && std::fabs(shade - 1.0f) > 0.05f) m.semiTransparent++;
        return true;
    });
    return m;
}

// A 6 x 5 x 7 scene whose inner box is semi-transparent (opacities 0.15 to 0.55) with normals
// turned towards -z by varying amounts.
void setVolume(vekGraphicalContext *gc) {
    const int X = gc->scene->xsize, Y = gc->scene->ysize, Z = gc->scene->zsize;
    gc->opacity = vekCreateFImage(X, Y, Z);
    gc->normal = vekCreateImage(X, Y, Z);
    for (int z = 0; z < Z; z++)
        for (int y = 0; y < Y; y++)
            for (int x = 0; x < X; x++) {
                const int p = x + X * (y + Y * z);
                const bool inner = x >= 1 && x <= 4 && y >= 1 && y <= 3 && z >= 1 && z <= 5;
                gc->opacity->val[p] = inner ? 0.15f + 0.1f * static_cast<float>((x + 2 * y + 3 * z) % 5) : 0.0f;
                gc->normal->val[p] = vekGetNormalIndex(
                    vekNormalizeVector({0.4f * std::sin(1.0f * p), 0.4f * std::cos(1.3f * p), -1.0f}));
            }
}

} // namespace

// The composited value along hand-picked rays (a straight one through five semi-transparent voxels
// and a slanted one between voxels) and every pixel of a tilted render follow the compositing
// model: the shading along a ray within 1e-6, the render within one grey level (truncation).
TEST(Rendering, VolumeCompositingFollowsTheModel) {
    FImageHolder scene(vekCreateFImage(6, 5, 7));
    Context gc(vekCreateGraphicalContext(scene.get(), nullptr));
    setVolume(gc.get());

    struct Ray {
        vekPoint P0, P1, Pn;
    };
    for (const Ray &r : {Ray{{2, 2, -6}, {2, 2, 0}, {2, 2, 6}}, Ray{{1, 1, -6}, {1, 1, 0}, {4, 3, 6}},
                         Ray{{0, 4, -3}, {0, 4, 0}, {5, 0, 4}}}) {
        const VolumeModel m = volumeModel(gc.get(), r.P0, r.P1, r.Pn);
        EXPECT_GE(m.semiTransparent, 2);
        float got = -1;
        vekVolumeShadingAlongRay(gc.get(), &got, r.P0, r.P1, r.Pn);
        EXPECT_NEAR(got, m.value, 1e-6) << r.P1.x << " " << r.P1.y;
    }

    vekSetViewDir(gc.get(), 15, 25);
    ImageHolder img(vekVolumeRender(gc.get()));
    const int D = diagonal(6, 5, 7);
    ASSERT_EQ(img->xsize, D);
    const vekVector dir = vekTransformVector(gc->view->inv_rotation, {0, 0, 1});
    int lit = 0;
    for (int i = 0; i < img->n; i++) {
        const vekPoint P0 = vekTransformPoint(gc->view->image_to_scene,
                                              {static_cast<float>(i % D), static_cast<float>(i / D), -D * 0.5f});
        vekPoint P1, Pn;
        int want = 0;
        if (vekIntersectionPoints(gc.get(), &P1, &Pn, P0, dir)) want = static_cast<int>(volumeModel(gc.get(), P0, P1, Pn).value * 255);
        EXPECT_NEAR(img->val[i], want, 1) << i;
        lit += want > 0;
    }
    EXPECT_GT(lit, 10);

    // The interpolated normal: trilinear between voxels, not made unit; nothing on the last column.
    for (const vekPoint P : {vekPoint{2.3f, 1.6f, 3.8f}, vekPoint{0.5f, 3.25f, 5.5f}, vekPoint{3, 2, 4},
                             vekPoint{5, 2.5f, 1.5f}}) {
        const vekVector got = vekNormalVectorAtPoint(gc.get(), P), want = normalModel(gc.get(), P);
        EXPECT_NEAR(got.x, want.x, 1e-6) << P.x << " " << P.y << " " << P.z;
        EXPECT_NEAR(got.y, want.y, 1e-6) << P.x << " " << P.y << " " << P.z;
        EXPECT_NEAR(got.z, want.z, 1e-6) << P.x << " " << P.y << " " << P.z;
    }
    const vekVector edge = vekNormalVectorAtPoint(gc.get(), {5, 2.5f, 1.5f});
    EXPECT_EQ(edge.x * edge.x + edge.y * edge.y + edge.z * edge.z, 0.0f);
}

// The first visible border voxel of each ray of a tilted view, against the walk model: an
// invisible front object, or one of opacity 0, lets the ray reach the object behind it.
TEST(Rendering, FirstVisibleVoxelFollowsTheWalk) {
    const int X = 8, Y = 7, Z = 9;
    ImageHolder label(vekCreateImage(X, Y, Z));
    for (int z = 0; z < Z; z++)
        for (int y = 1; y < 6; y++)
            for (int x = 1; x < 7; x++) label->val[x + X * (y + Y * z)] = z >= 2 && z <= 3 ? 1 : z >= 5 && z <= 7 ? 2 : 0;
    FImageHolder scene(constantScene(label.get(), 80.0f));
    Context gc(vekCreateGraphicalContext(scene.get(), label.get()));
    vekSetViewDir(gc.get(), 10, 20);
    AdjRelHolder A(vekSpheric(1.0f));
    const int D = diagonal(X, Y, Z);
    const vekVector dir = vekTransformVector(gc->view->inv_rotation, {0, 0, 1});
    struct Case {
        char visible1;
        float opacity1;
    };
    for (const Case c : {Case{1, 1.0f}, Case{0, 1.0f}, Case{1, 0.0f}}) {
        vekSetObjectVisibility(gc.get(), 1, c.visible1);
        vekSetObjectOpacity(gc.get(), 1, c.opacity1);
        int hits[3] = {0, 0, 0}; // by object: none, 1, 2
        for (int i = 0; i < D * D; i++) {
            const vekPoint P0 = vekTransformPoint(gc->view->image_to_scene,
                                                  {static_cast<float>(i % D), static_cast<float>(i / D), -D * 0.5f});
            vekPoint P1, Pn;
            if (!vekIntersectionPoints(gc.get(), &P1, &Pn, P0, dir)) continue;
            int wantVoxel = -1, wantObject = -1;
            float wantDepth = FLT_MAX;
            walkModel(P1, Pn, [&](vekPoint P) {
                const int x = static_cast<int>(std::round(P.x)), y = static_cast<int>(std::round(P.y)),
                          z = static_cast<int>(std::round(P.z));
                for (int k = 0; k < A->n; k++) {
                    const int u = x + A->dx[k], v = y + A->dy[k], w = z + A->dz[k];
                    if (u < 0 || v < 0 || w < 0 || u >= X || v >= Y || w >= Z) continue;
                    const int q = u + X * (v + Y * w);
                    if (gc->border->val[q] == 0) continue;
                    const vekObjectAttributes &a = gc->attributes[label->val[q]];
                    if (a.visibility == 0 || !(a.opacity > 0)) return true; // this step is decided
                    wantVoxel = q;
                    wantObject = label->val[q];
                    wantDepth = std::sqrt((P.x - P0.x) * (P.x - P0.x) + (P.y - P0.y) * (P.y - P0.y) +
                                          (P.z - P0.z) * (P.z - P0.z));
                    return false;
                }
                return true;
            });
            int voxel = 7, object = 7;
            float depth = 0;
            vekVoxelInfoByRayCasting(gc.get(), &voxel, &depth, &object, A.get(), P0, P1, Pn);
            ASSERT_EQ(voxel, wantVoxel) << i;
            ASSERT_EQ(object, wantObject) << i;
            ASSERT_FLOAT_EQ(depth, wantDepth) << i;
            hits[std::max(wantObject, 0)]++;
        }
        EXPECT_GT(hits[2] + hits[1], 20);
        if (c.visible1 == 0 || c.opacity1 == 0.0f) {
            EXPECT_EQ(hits[1], 0);
        } else {
            EXPECT_GT(hits[1], 20);
        }
    }
}

// Splats set four pixels each (those outside skipped, a pixel visited twice when the point's
// coordinate and its successor truncate alike) and take their transparency down; the reset
// empties every buffer; the faces are set anew from the scene's sizes.
TEST(Rendering, SplatsBuffersAndFaces) {
    const int X = 5, Y = 6, Z = 7;
    ImageHolder label(vekCreateImage(X, Y, Z));
    label->val[8] = 1;
    label->val[40] = 2;
    FImageHolder scene(constantScene(label.get(), 10.0f));
    Context gc(vekCreateGraphicalContext(scene.get(), label.get()));
    vekSetObjectColor(gc.get(), 1, 1.0f, 0.5f, 0.25f);
    vekSetObjectColor(gc.get(), 2, 0.2f, 0.9f, 0.6f);
    const int D = diagonal(X, Y, Z);
    ImageHolder img(vekCreateImage(D, D, 1));
    vekSetCbCr(img.get(), 128);
    std::vector<int> Yv(D * D, 0), Cb(D * D, 128), Cr(D * D, 128);
    std::vector<float> t(D * D, 1.0f);
    struct Splat {
        int voxel;
        vekPoint P;
        float shade, opacity;
    };
    const Splat splats[] = {{8, {3.4f, 5.7f, 2}, 0.8f, 0.6f},
                            {40, {4.2f, 5.1f, 3}, 0.55f, 0.3f},
                            {8, {3.9f, 6.3f, 4}, 0.9f, 0.6f},
                            {40, {D - 0.5f, -0.7f, 1}, 0.7f, 0.5f}};
    for (const Splat &s : splats) {
        vekVoxelSplatting(gc.get(), img.get(), s.voxel, s.P, s.shade, s.opacity);
        const vekObjectAttributes &a = gc->attributes[label->val[s.voxel]];
        const int xs[2] = {static_cast<int>(s.P.x), static_cast<int>(s.P.x + 1)};
        const int ys[2] = {static_cast<int>(s.P.y), static_cast<int>(s.P.y + 1)};
        for (const auto &[u, v] : {std::pair{xs[0], ys[0]}, std::pair{xs[1], ys[0]}, std::pair{xs[0], ys[1]},
                                   std::pair{xs[1], ys[1]}}) {
            if (u < 0 || v < 0 || u >= D || v >= D) continue;
            const int i = u + v * D;
            if (!(t[i] > 1e-7)) continue;
            const float G = s.shade * 255 * t[i];
            const vekColor c = ycbcr(static_cast<int>(a.red * G), static_cast<int>(a.green * G), static_cast<int>(a.blue * G));
            Yv[i] = c.val[0];
            Cb[i] = c.val[1];
            Cr[i] = c.val[2];
            t[i] = static_cast<float>(t[i] * (1.0 - s.opacity));
        }
    }
    int touched = 0;
    for (int i = 0; i < D * D; i++) {
        EXPECT_EQ(img->val[i], Yv[i]) << i;
        EXPECT_EQ(img->Cb[i], Cb[i]) << i;
        EXPECT_EQ(img->Cr[i], Cr[i]) << i;
        EXPECT_FLOAT_EQ(gc->sr_buffers[i].opacity, t[i]) << i;
        touched += t[i] < 1.0f;
    }
    EXPECT_EQ(touched, 4 + 2 + 2 + 1);
    EXPECT_FLOAT_EQ(t[(D - 1) + 0 * D], 0.25f); // visited twice by the last splat

    vekResetSRBuffers(gc.get());
    for (int i = 0; i < D * D; i++) {
        const vekSRBuffers b = gc->sr_buffers[i];
        EXPECT_TRUE(b.depth == FLT_MAX && b.opacity == 1.0f && b.voxel == -1 && b.object == -1) << i;
    }

    // Faces: centres at size * 0.5 and at the last planes, outward normals.
    for (int f = 0; f < 6; f++) gc->faces[f] = {{-1, -1, -1}, {0, 0, 0}};
    vekSetSceneFaces(gc.get());
    const float faces[6][6] = {{2.5f, 3, 0, 0, 0, -1}, {2.5f, 3, 6, 0, 0, 1}, {2.5f, 0, 3.5f, 0, -1, 0},
                               {2.5f, 5, 3.5f, 0, 1, 0}, {0, 3, 3.5f, -1, 0, 0}, {4, 3, 3.5f, 1, 0, 0}};
    expectFaces(gc.get(), faces);
}

} // namespace graphics
