// Mid-sagittal plane: the plane image, the resampling to the plane (in millimetres, on voxels of any
// size), the search on a tilted head, ties between candidates, blank volumes and the refusals.
#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "medical/brain_helpers.hpp"
#include "vekAsymmetryAnalysis.h"
#include "vekMSP.h"
#include "vekImageGradient.h"
#include "vekLabelImage.h"
#include "vekThreshold.h"
#include "vek_test.hpp"

namespace mid_sagittal_planes {

using namespace vek::test;

namespace {

struct PlaneDel {
    void operator()(vekPlane *p) const { vekDestroyPlane(&p); }
};
using Plane = std::unique_ptr<vekPlane, PlaneDel>;

Plane planeOf(vekPoint pos, vekVector normal) {
    Plane p(vekCreatePlane());
    p->pos = pos;
    p->normal = normal;
    return p;
}

long sumOf(const vekImage *img) {
    long s = 0;
    for (int p = 0; p < img->n; p++) s += img->val[p];
    return s;
}

// Degrees between the plane's normal and the direction (cos t, sin t, 0), either sense.
double angleTo(const vekVector &n, double tiltDeg) {
    const double t = tiltDeg * M_PI / 180.0;
    const double len = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
    const double c = std::fabs(n.x * std::cos(t) + n.y * std::sin(t)) / len;
    return std::acos(std::min(1.0, c)) * 180.0 / M_PI;
}

} // namespace

TEST(MSPAsImage, SetsOneVoxelPerRow) {
    const Plane msp = planeOf({10, 0, 0}, {1, 0, 0});
    const Image ref(vekCreateImage(20, 30, 40));
    const Image out(vekMSPAsImage(msp.get(), ref.get()));
    long count = 0;
    for (int p = 0; p < out->n; p++) {
        if (out->val[p] != 0) {
            count++;
            EXPECT_EQ(p % 20, 10);
        }
    }
    EXPECT_EQ(count, 1200);
    // A plane leaving the domain on one side sets only the rows where it is inside.
    const Plane tilted = planeOf({1, 0, 0}, {1, 1, 0});
    const Image part(vekMSPAsImage(tilted.get(), ref.get()));
    EXPECT_EQ(sumOf(part.get()), 40 * 2);  // rows y = 0 and 1 (x = 1 and 0)
}

TEST(RotateImageToMSP, PlaneAtTenBecomesTheMiddleColumn) {
    // The plane x = 10 goes to the column xsize / 2: a whole shift of 6 for 32 columns and of 5 for
    // 31 (the middle column of an odd width, not the border at 15.5), so no value is interpolated.
    for (const int xs : {32, 31}) {
        Image img(vekCreateImage(xs, 6, 4));
        for (int p = 0; p < img->n; p++) img->val[p] = 1 + p % xs + 100 * (p / xs);
        const Plane msp = planeOf({10, 3, 2}, {1, 0, 0});
        const int shift = xs / 2 - 10;
        for (const vekInterpolationType t : {VEK_LINEAR_INTERPOLATION, VEK_NEAREST_NEIGHBOR_INTERPOLATION}) {
            const Image out(vekRotateImageToMSP(img.get(), msp.get(), t));
            for (int p = 0; p < img->n; p++) {
                const int x = p % xs;
                ASSERT_EQ(out->val[p], x < shift ? 0 : img->val[p - shift]) << xs << " columns, voxel " << p;
            }
        }
    }
}

TEST(RotateImageToMSP, TurnsThePlaneInMillimetres) {
    // Voxels of 1 x 1 x 2.5 mm, each holding 10000 + 100 times its signed distance in millimetres
    // from a plane turned 8 degrees about z and 12 about y: resampled to the plane, the volume holds
    // 10000 + 100 (x - xsize / 2) dx along every row, the plane on the middle column and distances
    // across it kept, wherever the voxel's source lies inside (0 elsewhere). Turned in voxel units,
    // or about y by the angle atan(n.y / n.x) of the plane's projection, rows would be a few
    // hundredths of a millimetre to several millimetres off.
    const float d[3] = {1.0f, 1.0f, 2.5f};
    const double az = 8.0 * M_PI / 180.0, ay = 12.0 * M_PI / 180.0;
    const double n[3] = {std::cos(az) * std::cos(ay), std::sin(az) * std::cos(ay), std::sin(ay)};
    const double c[3] = {17.3, 18.0, 7.0};  // a point of the plane, in voxels
    Image img(vekCreateImage(40, 36, 16));
    img->dx = d[0];
    img->dy = d[1];
    img->dz = d[2];
    for (int p = 0; p < img->n; p++) {
        const int v[3] = {p % 40, p / 40 % 36, p / (40 * 36)};
        double dist = 0.0;
        for (int k = 0; k < 3; k++) dist += n[k] * (v[k] - c[k]) * d[k];
        img->val[p] = static_cast<int>(std::lround(10000.0 + 100.0 * dist));
    }
    // The plane in voxel coordinates: n . D (p - c) = 0, normal D n.
    const double m[3] = {n[0] * d[0], n[1] * d[1], n[2] * d[2]};
    const double len = std::sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2]);
    const Plane msp = planeOf({17.3f, 18.0f, 7.0f}, {static_cast<float>(m[0] / len), static_cast<float>(m[1] / len),
                                                      static_cast<float>(m[2] / len)});
    const Image out(vekRotateImageToMSP(img.get(), msp.get(), VEK_LINEAR_INTERPOLATION));
    EXPECT_EQ(out->dz, 2.5f);
    long inside = 0;
    int worst = 0;
    for (int p = 0; p < out->n; p++) {
        if (out->val[p] == 0) continue;
        inside++;
        worst = std::max(worst, std::abs(out->val[p] - (10000 + 100 * (p % 40 - 20))));
    }
    EXPECT_LE(worst, 1);
    EXPECT_GT(inside, out->n / 2);
}

TEST(RotateImageToMSP, VoxelSizesThatAreNotPositiveCountAsOne) {
    // As the NIfTI reader takes an unset size for the orientation; the plane is tilted about z so
    // that dy enters the rotation.
    Image img(vekCreateImage(20, 16, 12));
    for (int p = 0; p < img->n; p++) img->val[p] = (p * 7919) % 1000;
    const Plane msp = planeOf({9.5f, 8.0f, 6.0f}, {0.9f, 0.3f, 0.1f});
    const Image unit(vekRotateImageToMSP(img.get(), msp.get(), VEK_LINEAR_INTERPOLATION));
    for (const float bad : {0.0f, -2.0f, std::nanf(""), INFINITY}) {
        img->dy = bad;
        const Image out(vekRotateImageToMSP(img.get(), msp.get(), VEK_LINEAR_INTERPOLATION));
        EXPECT_TRUE(std::equal(out->val, out->val + out->n, unit->val)) << bad;
    }
}

TEST(AlignBrainByMSP, FindsTheTiltedPlaneOfASyntheticHead) {
    const Image head = syntheticHead(64, 64, 40, 33.0, 5.0);
    vekPlane *found = nullptr;
    Image aligned;
    const std::string out = stdoutOf([&] { aligned.reset(vekAlignBrainByMSP(head.get(), &found)); });
    const Plane msp(found);
    ASSERT_NE(msp, nullptr);
    EXPECT_LT(angleTo(msp->normal, 5.0), 2.0);
    const vekPoint c = vekGetPointFromYZPlaneProjection(msp.get(), 32.0f, 20.0f);
    EXPECT_NEAR(c.x, 33.0, 1.0);
    const Image before(vekBrainAsymMap(head.get(), nullptr));
    const Image after(vekBrainAsymMap(aligned.get(), nullptr));
    EXPECT_LE(2 * sumOf(after.get()), sumOf(before.get()));
    for (const char *line : {"\n\n### MSP Extraction ###\n", "# FIRST STAGE\n", "# SECOND STAGE\n", "# THIRD STAGE\n",
                             "# ALIGNING IMAGE BY MSP\n", "###################\n\n"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line;
    }
}

TEST(FindMSP, OnlyAScoreAbove0ReplacesTheCentrePlane) {
    // Bright columns at the right end of a 21-wide volume and candidates at x = 7 and 8: the
    // mirrors of their edges across every candidate fall beyond the volume, where the edge strength
    // the search reads is 0, so that all candidates tie at 0 and none is taken.
    const auto volume = [](std::initializer_list<int> columns) {
        Image img(vekCreateImage(21, 8, 6));
        for (int p = 0; p < img->n; p++)
            img->val[p] = std::find(columns.begin(), columns.end(), p % 21) != columns.end() ? 100 : 0;
        return img;
    };
    const auto window = [](float lo, float hi) {
        vekMSPSearchParams prm{};
        prm.scale = 1.0f;
        prm.perc = 0.0f;
        prm.step = 1;
        prm.min_x1 = prm.min_x2 = prm.min_x3 = lo;
        prm.max_x1 = prm.max_x2 = prm.max_x3 = hi;
        return prm;
    };
    const Image far = volume({19, 20});
    Plane none;
    const std::string out = stdoutOf([&] { none.reset(_vekFindMSP(far.get(), window(7, 8))); });
    EXPECT_NE(out.find("No candidate plane scored above 0: the plane x = 10 through the centre is used"),
              std::string::npos);
    EXPECT_EQ(none->pos.x, 10.0f);
    EXPECT_EQ(none->normal.x, 1.0f);

    // Columns 5 and 15 mirror onto each other across x = 10, the vertical candidate in the middle of
    // a window of 125, the others tilted by 8 degrees or more.
    const Image pair = volume({5, 15});
    Plane some;
    EXPECT_EQ(stdoutOf([&] { some.reset(_vekFindMSP(pair.get(), window(8, 12))); }), "");
    EXPECT_EQ(some->normal.x, 1.0f);
    EXPECT_EQ(vekGetPointFromYZPlaneProjection(some.get(), 0.0f, 0.0f).x, 10.0f);
}

TEST(FindMSP, BlankVolumeGetsThePlaneThroughTheCentre) {
    Image blank(vekCreateImage(12, 10, 8));
    Plane p;
    const std::string out = stdoutOf([&] { p.reset(_vekFindMSP(blank.get(), _vekGetMSPSearchParamsStage1(blank.get()))); });
    EXPECT_NE(out.find("No candidate plane scored above 0"), std::string::npos);
    EXPECT_EQ(p->pos.x, 6.0f);
    EXPECT_EQ(p->pos.y, 5.0f);
    EXPECT_EQ(p->pos.z, 4.0f);
    EXPECT_EQ(p->normal.x, 1.0f);
    EXPECT_EQ(p->normal.y, 0.0f);
    // The whole alignment of a blank volume ends in a blank volume, and warns once, naming the
    // centre of the volume it was given: voxels twice as wide as deep are searched resampled to
    // 24 columns, and the stages' volumes are 6 and 12 wide.
    blank->dx = 2.0f;
    Image aligned;
    vekPlane *found = nullptr;
    const std::string printed = stdoutOf([&] { aligned.reset(vekAlignBrainByMSP(blank.get(), &found)); });
    const Plane centre(found);
    EXPECT_EQ(sumOf(aligned.get()), 0);
    const std::string warning = "Warning in vekAlignBrainByMSP: \nNo candidate plane scored above 0: the plane x = 6 "
                                "through the centre is used";
    const std::size_t at = printed.find(warning);
    EXPECT_NE(at, std::string::npos) << printed;
    EXPECT_EQ(printed.find("No candidate", at + warning.size()), std::string::npos) << printed;
    EXPECT_EQ(centre->pos.x, 6.0f);
    EXPECT_EQ(centre->pos.y, 5.0f);
    EXPECT_EQ(centre->pos.z, 4.0f);
    EXPECT_EQ(centre->normal.x, 1.0f);
}

TEST(MSP, RefusesPlanarVolumesAndNonSagittalPlanes) {
    const Image flat(vekCreateImage(16, 16, 1));
    const Image vol(vekCreateImage(8, 8, 8));
    const Plane axial = planeOf({0, 0, 4}, {0, 0, 1});
    const std::string planar = fatalOf([&] { Image(vekAlignBrainByMSP(flat.get(), nullptr)); });
    EXPECT_EQ(planar, "vekInterp: Use vekInterp2D for 2D images");
    EXPECT_EQ(fatalOf([&] { Image(vekRotateImageToMSP(vol.get(), axial.get(), VEK_LINEAR_INTERPOLATION)); }),
              "vekRotateImageToMSP: Plane normal (0.000000, 0.000000, 1.000000) is not sagittal");
    EXPECT_EQ(fatalOf([&] { Image(vekMSPAsImage(axial.get(), vol.get())); }),
              "vekMSPAsImage: Plane normal (0.000000, 0.000000, 1.000000) is not sagittal");
    EXPECT_EQ(fatalOf([&] { Image(vekMSPAsImage(nullptr, vol.get())); }), "vekMSPAsImage: Plane is NULL");
}

TEST(MSP, RefusesPlanesThatAreNotNumbers) {
    // Unchecked, a NaN makes every voxel of the resampled volume 0 and the plane image empty.
    const float nan = std::nanf(""), inf = INFINITY;
    struct Case {
        vekPoint pos;
        vekVector normal;
        const char *named;
    };
    const Case cases[] = {
        {{4, 4, 4}, {1, nan, 0}, "Plane normal y nan"},   {{4, 4, 4}, {nan, 0, 0}, "Plane normal x nan"},
        {{4, 4, 4}, {1, 0, -inf}, "Plane normal z -inf"}, {{inf, 4, 4}, {1, 0, 0}, "Plane position x inf"},
        {{4, nan, 4}, {1, 0, 0}, "Plane position y nan"}, {{4, 4, -inf}, {1, 0.1f, 0}, "Plane position z -inf"},
    };
    const Image vol(vekCreateImage(8, 8, 8));
    for (const Case &c : cases) {
        const Plane msp = planeOf(c.pos, c.normal);
        const std::string suffix = std::string(": ") + c.named + " is not a finite number";
        const auto rotate = [&] { Image(vekRotateImageToMSP(vol.get(), msp.get(), VEK_LINEAR_INTERPOLATION)); };
        EXPECT_EQ(fatalOf(rotate), "vekRotateImageToMSP" + suffix);
        EXPECT_EQ(fatalOf([&] { Image(vekMSPAsImage(msp.get(), vol.get())); }), "vekMSPAsImage" + suffix);
    }
}

} // namespace mid_sagittal_planes
