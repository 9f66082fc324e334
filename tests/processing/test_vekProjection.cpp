#include <cfloat>
#include <memory>
#include <string>
#include <vector>

#include "image/image_helpers.hpp"
#include "processing/plane_helpers.hpp"
#include "vekProjection.h"
#include "vek_test.hpp"

namespace projection {

using vek::test::fatalOf;
using vek::test::FImageHolder;
using vek::test::ImageHolder;
using vek::test::PlaneHolder;
using vek::test::planeAt;
using vek::test::quietly;
using vek::test::valuesOf;

namespace {

// 4 x 3 x 5 volume whose values vary with x, y and z in no monotone way.
vekImage *mixedVolume() {
    vekImage *img = vekCreateImage(4, 3, 5);
    for (int p = 0; p < img->n; p++) img->val[p] = (p * 37) % 23 + 1;
    return img;
}

int at(const vekImage *img, int x, int y, int z) { return img->val[x + img->xsize * (y + img->ysize * z)]; }

} // namespace

// Along (0, 0, 1) through the volume's centre (x = j, y = i): each pixel combines the voxels of its
// column at z - n .. z + n that lie inside; the mean always divides by 2n + 1; the plane ends at the
// last slice taken.
TEST(Projection, StackAlongZ) {
    ImageHolder vol(mixedVolume());
    struct Case {
        float z;
        int n;
    };
    for (const Case c : {Case{2, 0}, Case{2, 1}, Case{2, 2}, Case{4, 2}, Case{0, 3}}) {
        PlaneHolder pm = planeAt(2, 1.5f, c.z), pn = planeAt(2, 1.5f, c.z), px = planeAt(2, 1.5f, c.z);
        ImageHolder mean(quietly([&] { return vekProjectMeanValue(vol.get(), pm.get(), 4, 3, c.n); }));
        ImageHolder mn(quietly([&] { return vekProjectMinValue(vol.get(), pn.get(), 4, 3, c.n); }));
        ImageHolder mx(quietly([&] { return vekProjectMaxValue(vol.get(), px.get(), 4, 3, c.n); }));
        int last = -1;
        for (int y = 0; y < 3; y++)
            for (int x = 0; x < 4; x++) {
                int sum = 0, lo = 1000, hi = 0;
                for (int z = static_cast<int>(c.z) - c.n; z <= static_cast<int>(c.z) + c.n; z++) {
                    if (z < 0 || z >= 5) continue;
                    const int v = at(vol.get(), x, y, z);
                    sum += v;
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                    last = z;
                }
                EXPECT_EQ(at(mean.get(), x, y, 0), sum / (2 * c.n + 1)) << c.z << " " << c.n;
                EXPECT_EQ(at(mn.get(), x, y, 0), lo) << c.z << " " << c.n;
                EXPECT_EQ(at(mx.get(), x, y, 0), hi) << c.z << " " << c.n;
            }
        for (const PlaneHolder *p : {&pm, &pn, &px}) EXPECT_EQ((*p)->pos.z, static_cast<float>(last));
    }

    // The plane moves by whole normals: after n = 2 from z = 1 along (0, 0.6, 0.8), it is at
    // p0 + 2 N.
    PlaneHolder tilted = planeAt(2, 1, 1, 0, 3, 4);
    ImageHolder t(quietly([&] { return vekProjectMaxValue(vol.get(), tilted.get(), 4, 3, 2); }));
    EXPECT_FLOAT_EQ(tilted->pos.y, 1 + 2 * 0.6f);
    EXPECT_FLOAT_EQ(tilted->pos.z, 1 + 2 * 0.8f);

    // No slice at all: n < 0, or every point outside. The plane stays; min's sentinel becomes 0.
    for (const auto &[z, n] : {std::pair<float, int>{2, -1}, std::pair<float, int>{20, 1}}) {
        PlaneHolder p = planeAt(2, 1.5f, z);
        ImageHolder mn(quietly([&] { return vekProjectMinValue(vol.get(), p.get(), 4, 3, n); }));
        ImageHolder mean(quietly([&] { return vekProjectMeanValue(vol.get(), p.get(), 4, 3, n); }));
        EXPECT_EQ(valuesOf(mn.get()), std::vector<int>(12, 0));
        EXPECT_EQ(valuesOf(mean.get()), std::vector<int>(12, 0));
        EXPECT_EQ(p->pos.z, z);
    }
}

// The object forms combine only where the mask slice is nonzero; the mean still divides by 2n + 1
// and the minimum of a pixel the mask never covers is 0.
TEST(Projection, ObjectMasks) {
    ImageHolder vol(mixedVolume());
    ImageHolder mask(vekCreateImage(4, 3, 5));
    for (int z = 0; z < 5; z++)
        for (int x = 0; x < 4; x++) mask->val[x + 4 * (1 + 3 * z)] = (x + z) % 2;  // row y = 1 only
    const int n = 2;
    PlaneHolder pm = planeAt(2, 1.5f, 2), pn = planeAt(2, 1.5f, 2), px = planeAt(2, 1.5f, 2);
    ImageHolder mean(quietly([&] { return vekProjectMeanObjectValue(vol.get(), mask.get(), pm.get(), 4, 3, n); }));
    ImageHolder mn(quietly([&] { return vekProjectMinObjectValue(vol.get(), mask.get(), pn.get(), 4, 3, n); }));
    ImageHolder mx(quietly([&] { return vekProjectMaxObjectValue(vol.get(), mask.get(), px.get(), 4, 3, n); }));
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 4; x++) {
            int sum = 0, lo = 0, hi = 0;
            bool any = false;
            for (int z = 0; z < 5; z++) {
                if (at(mask.get(), x, y, z) == 0) continue;
                const int v = at(vol.get(), x, y, z);
                sum += v;
                lo = any ? std::min(lo, v) : v;
                hi = std::max(hi, v);
                any = true;
            }
            EXPECT_EQ(at(mean.get(), x, y, 0), sum / 5);
            EXPECT_EQ(at(mn.get(), x, y, 0), lo);
            EXPECT_EQ(at(mx.get(), x, y, 0), hi);
        }

    ImageHolder other(vekCreateImage(4, 3, 4));
    PlaneHolder p = planeAt(2, 1.5f, 2);
    const std::string error = fatalOf([&] { vekProjectMaxObjectValue(vol.get(), other.get(), p.get(), 4, 3, 1); });
    EXPECT_EQ(error.rfind("vekProjectMaxObjectValue: Images with different domains:", 0), 0u) << error;
    EXPECT_EQ(fatalOf([&] { vekProjectMinObjectValue(vol.get(), nullptr, p.get(), 4, 3, 1); }),
              "vekProjectMinObjectValue: Object Image is NULL");
    EXPECT_EQ(fatalOf([&] { vekProjectMeanValue(vol.get(), nullptr, 4, 3, 1); }), "vekProjectMeanValue: Plane is NULL");
}

// Splatting: the depth band [max(depth - 0.5, 0.5), depth + 1]; every voxel covers four pixels;
// the smaller depth wins, and at equal depth the first voxel in z, y, x order.
TEST(Projection, CurvilinearSplatting) {
    ImageHolder img(vekCreateImage(8, 8, 3));
    FImageHolder dist(vekCreateFImage(8, 8, 3));
    for (int p = 0; p < img->n; p++) {
        img->val[p] = p + 1;
        dist->val[p] = -1.0f;
    }
    const auto idx = [](int x, int y, int z) { return x + 8 * (y + 8 * z); };
    // Row y = 0 of slice 0, voxels two apart so that their footprints do not meet.
    const float band[4] = {1.5f, 3.0f, 3.01f, 1.49f};
    for (int k = 0; k < 4; k++) dist->val[idx(2 * k, 0, 0)] = band[k];
    PlaneHolder plane = planeAt(0, 0, 0);
    ImageHolder out(quietly([&] { return vekCurvilinearSplatting(img.get(), dist.get(), plane.get(), 16, 2.0f); }));
    // Voxel (x, y) covers pixels (x + 8, y + 8) to (x + 9, y + 9).
    const int want[4] = {idx(0, 0, 0) + 1, idx(2, 0, 0) + 1, 0, 0};
    for (int k = 0; k < 4; k++)
        for (int dy = 0; dy < 2; dy++)
            for (int dx = 0; dx < 2; dx++) EXPECT_EQ(at(out.get(), 2 * k + 8 + dx, 8 + dy, 0), want[k]) << k;
    int painted = 0;
    for (int p = 0; p < out->n; p++) painted += out->val[p] != 0;
    EXPECT_EQ(painted, 8);

    // A shallow depth: the band starts at 0.5.
    for (int p = 0; p < dist->n; p++) dist->val[p] = -1.0f;
    dist->val[idx(0, 0, 0)] = 0.5f;
    dist->val[idx(2, 0, 0)] = 0.45f;
    ImageHolder shallow(quietly([&] { return vekCurvilinearSplatting(img.get(), dist.get(), plane.get(), 16, 0.2f); }));
    EXPECT_EQ(at(shallow.get(), 8, 8, 0), 1);
    EXPECT_EQ(at(shallow.get(), 10, 8, 0), 0);

    // Ties: neighbours (1, 1, 0) and (2, 1, 0) share two pixels at one depth: the first one keeps
    // them. (1, 1, 2) lies behind (1, 1, 0) and shows nowhere.
    for (int p = 0; p < dist->n; p++) dist->val[p] = -1.0f;
    for (const int p : {idx(1, 1, 0), idx(2, 1, 0), idx(1, 1, 2)}) dist->val[p] = 2.0f;
    ImageHolder ties(quietly([&] { return vekCurvilinearSplatting(img.get(), dist.get(), plane.get(), 16, 2.0f); }));
    EXPECT_EQ(at(ties.get(), 9, 9, 0), idx(1, 1, 0) + 1);
    EXPECT_EQ(at(ties.get(), 10, 9, 0), idx(1, 1, 0) + 1);
    EXPECT_EQ(at(ties.get(), 10, 10, 0), idx(1, 1, 0) + 1);
    EXPECT_EQ(at(ties.get(), 11, 9, 0), idx(2, 1, 0) + 1);

    // Seen along (0, 0, -1) the deeper slice comes first: (1, 1, 2) is nearer and wins although it
    // is visited later. Y runs the other way: pixel row 8 - y (from 7.5 - y + 1).
    PlaneHolder below = planeAt(0, 0.5f, 0, 0, 0, -1);
    ImageHolder back(quietly([&] { return vekCurvilinearSplatting(img.get(), dist.get(), below.get(), 16, 2.0f); }));
    EXPECT_EQ(at(back.get(), 9, 7, 0), idx(1, 1, 2) + 1);
    EXPECT_EQ(at(back.get(), 9, 8, 0), idx(1, 1, 2) + 1);
    EXPECT_EQ(below->pos.y, 0.5f);  // the plane is not changed

    // A footprint past the border is clipped, never written out of bounds.
    for (int p = 0; p < dist->n; p++) dist->val[p] = 2.0f;
    ImageHolder small(quietly([&] { return vekCurvilinearSplatting(img.get(), dist.get(), plane.get(), 3, 2.0f); }));
    EXPECT_EQ(at(small.get(), 1, 1, 0), 1);  // voxel (0, 0, 0) at X = Y = 1.5 covers (1, 1) .. (2, 2)
    EXPECT_EQ(at(small.get(), 0, 0, 0), 0);  // no voxel reaches back to (0, 0)

    FImageHolder wrong(vekCreateFImage(8, 8, 2));
    const std::string error = fatalOf([&] { vekCurvilinearSplatting(img.get(), wrong.get(), plane.get(), 4, 1); });
    EXPECT_EQ(error.rfind("vekCurvilinearSplatting: Images with different domains:", 0), 0u) << error;
}

} // namespace projection
