// Pieces shared by the graphical context and the renderers: the context check, the diagonal, the
// homogeneous transforms read into registers, the shading kernels and the one ray walker.
#pragma once

#include <cmath>
#include <cstddef>
#include <memory>

#include "image/detail/checks.hpp"
#include "vekCommon.h"
#include "vekGraphics.h"

namespace vek::detail {

// round(sqrt(x^2 + y^2 + z^2)): the sum in integers, the root in float, half away from zero.
inline int diagonalOf(int xsize, int ysize, int zsize) {
    const long long s = 1LL * xsize * xsize + 1LL * ysize * ysize + 1LL * zsize * zsize;
    return static_cast<int>(std::round(std::sqrt(static_cast<float>(s))));
}

template <typename Img>
int diagonalOf(const Img *img) {
    return diagonalOf(img->xsize, img->ysize, img->zsize);
}

// A context every operation can read: the scene, the shading model with its tables, the view with
// its matrices and orders, and the faces, as vekCreateGraphicalContext leaves them.
inline void requireContext(const vekGraphicalContext *gc, const char *function) {
    requireArg(gc, "Graphical Context", function);
    const vekViewDir *v = gc->view;
    const vekPhongModel *ph = gc->phong;
    if (gc->scene == nullptr || gc->faces == nullptr || ph == nullptr || ph->normal_table == nullptr ||
        ph->Idist == nullptr || ph->ndists < 1 || v == nullptr || v->ftb == nullptr || v->scene_to_image == nullptr ||
        v->image_to_scene == nullptr || v->rotation == nullptr || v->inv_rotation == nullptr) {
        vekError("%s is inconsistent: %s", function, "Graphical Context",
                 "scene, shading model, view or faces missing");
    }
    requireFImage(gc->scene, function, "Scene");
    if (gc->nobjs > 0 && (gc->attributes == nullptr || gc->label == nullptr || gc->border == nullptr ||
                          gc->sr_buffers == nullptr)) {
        vekError("%s is inconsistent: %s", function, "Graphical Context", "objects without labels");
    }
}

// The first three rows of a homogeneous 4 x 4 matrix, read once.
struct Affine {
    float m[3][4];
    explicit Affine(const vekMatrix *M) {
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 4; j++) m[i][j] = M->val[M->tbrow[i] + j];
    }
    vekPoint point(vekPoint p) const {
        return {m[0][0] * p.x + m[0][1] * p.y + m[0][2] * p.z + m[0][3],
                m[1][0] * p.x + m[1][1] * p.y + m[1][2] * p.z + m[1][3],
                m[2][0] * p.x + m[2][1] * p.y + m[2][2] * p.z + m[2][3]};
    }
    vekVector vector(vekVector v) const {
        return {m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z, m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
                m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z};
    }
};

inline float dot(vekVector a, vekVector b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Rounding half away from zero to a voxel coordinate; false when it leaves [0, size).
inline bool voxelCoord(float c, int size, int &out) {
    const float r = std::round(c);
    if (!(r >= 0.0f && r < static_cast<float>(size))) return false;
    out = static_cast<int>(r);
    return true;
}

// The depth cue's entry for a depth, kept inside the table (a depth outside it would read past the
// cue; NaN reads the first entry).
inline int depthIndex(const vekPhongModel *ph, float dist) {
    return dist > 0.0f ? static_cast<int>(std::fmin(dist, static_cast<float>(ph->ndists - 1))) : 0;
}

// The Phong model: ka + Idist[dist] (kd c + ks r^ceil(ns)), c = N . V, r = 2 c^2 - 1. The depth
// index is kept inside the table.
inline float phongShade(const vekPhongModel *ph, vekVector V, vekVector N, float dist) {
    const float c = dot(N, V);
    if (static_cast<double>(c) < 1e-7) return 0.0f;
    const float r = 2.0f * c * c - 1.0f;
    float s = 0.0f;
    if (static_cast<double>(r) > 1e-7) {
        s = 1.0f;
        for (int i = 0; static_cast<float>(i) < ph->ns; i++) s *= r;
    }
    return ph->ka + ph->Idist[depthIndex(ph, dist)] * (ph->kd * c + ph->ks * s);
}

// The digital differential analyser of every ray walker: from P1 to Pn one unit along the major
// axis per step (ties to the earlier axis), the other axes by their share, positions in float.
struct RayWalk {
    float px, py, pz, ix = 0, iy = 0, iz = 0;
    int steps = 1;

    RayWalk(vekPoint P1, vekPoint Pn) : px(P1.x), py(P1.y), pz(P1.z) {
        const float dx = Pn.x - P1.x, dy = Pn.y - P1.y, dz = Pn.z - P1.z;
        const auto almostZero = [](float d) { return std::fabs(static_cast<double>(d)) <= 1e-7; };
        if (almostZero(dx) && almostZero(dy) && almostZero(dz)) return;
        const float ax = std::fabs(dx), ay = std::fabs(dy), az = std::fabs(dz);
        if (ax >= ay && ax >= az) {
            steps = static_cast<int>(ax + 1.0f);
            ix = dx >= 0.0f ? 1.0f : -1.0f;
            iy = dy / ax;
            iz = dz / ax;
        } else if (ay >= ax && ay >= az) {
            steps = static_cast<int>(ay + 1.0f);
            ix = dx / ay;
            iy = dy >= 0.0f ? 1.0f : -1.0f;
            iz = dz / ay;
        } else {
            steps = static_cast<int>(az + 1.0f);
            ix = dx / az;
            iy = dy / az;
            iz = dz >= 0.0f ? 1.0f : -1.0f;
        }
    }

    // Calls step(P) at each position in order until it returns false.
    template <typename Step>
    void walk(Step &&step) {
        for (int k = 0; k < steps; k++) {
            if (!step(vekPoint{px, py, pz})) return;
            px += ix;
            py += iy;
            pz += iz;
        }
    }
};

inline float distanceOf(vekPoint a, vekPoint b) {
    const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

} // namespace vek::detail
