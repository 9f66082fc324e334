/*
 * Checks plane construction, geometry and storage against values worked out by hand. Planes come
 * from a default constructor, from three points or voxels, or from a JSON file, and are then
 * moved, turned and measured in place. A plane's normal need not be of unit length: some
 * constructors and the reader leave it as it is, and distances scale with it. Held planes are
 * released by their holders, while the destroy test works on raw pointers.
 */
#include <cmath>
#include <string>

#include "core/file_helpers.hpp"
#include "processing/plane_helpers.hpp"
#include "vekDir.h"
#include "vekPlane.h"
#include "vek_test.hpp"

namespace planes {

using vek::test::fatalOf;
using vek::test::held;
using vek::test::PlaneHolder;
using vek::test::readFile;
using vek::test::ScratchDir;
using vek::test::stdoutOf;
using vek::test::writeFile;

namespace {

// A tol of 0 demands exact equality, used where the expected floats come out with no rounding.
void expectVector(vekVector v, float x, float y, float z, float tol = 1e-6f) {
    EXPECT_NEAR(v.x, x, tol);
    EXPECT_NEAR(v.y, y, tol);
    EXPECT_NEAR(v.z, z, tol);
}

void expectPoint(vekPoint p, float x, float y, float z, float tol = 1e-6f) {
    EXPECT_NEAR(p.x, x, tol);
    EXPECT_NEAR(p.y, y, tol);
    EXPECT_NEAR(p.z, z, tol);
}

} // namespace

// The worked examples of planes: sides, normalisation, planes from points, distances, bias, the YZ
// projection and a rotation.
TEST(Plane, Examples) {
    PlaneHolder plane = held(vekCreatePlane());
    expectPoint(plane->pos, 0, 0, 0, 0);
    expectVector(plane->normal, 0, 0, 1, 0);
    EXPECT_EQ(vekPlaneSide(plane.get(), vekPoint{0, 0, 5}), 1);
    EXPECT_EQ(vekPlaneSide(plane.get(), vekPoint{0, 0, -5}), -1);
    // The point is 5e-8 above the plane yet counts as lying on it, so the side test has a
    // tolerance around zero.
    EXPECT_EQ(vekPlaneSide(plane.get(), vekPoint{3, 4, 5e-8f}), 0);
    EXPECT_EQ(vekPlaneSideVoxel(plane.get(), vekVoxel{3, 4, -1, 0}), -1);

    vekSetPlaneOrient(plane.get(), 0, 3, 4);
    // The vector (0, 3, 4) has length 5, which gives (0, 0.6, 0.8).
    expectVector(plane->normal, 0, 0.6f, 0.8f);

    PlaneHolder tri = held(vekDefinePlaneFromPoints(vekPoint{0, 0, 0}, vekPoint{1, 0, 0}, vekPoint{0, 1, 0}));
    ASSERT_NE(tri, nullptr);
    expectPoint(tri->pos, 1.0f / 3, 1.0f / 3, 0);
    expectVector(tri->normal, 0, 0, 1, 0);

    PlaneHolder wide = held(vekDefinePlaneFromPoints(vekPoint{0, 0, 0}, vekPoint{2, 0, 0}, vekPoint{0, 2, 0}));
    // The edges (2, 0, 0) and (0, 2, 0) have the cross product (0, 0, 4), and it is not made unit.
    // The distances below are therefore signed and four times the geometric ones: height 1 gives 4
    // and height -2 gives -8.
    expectVector(wide->normal, 0, 0, 4, 0);
    EXPECT_FLOAT_EQ(vekDistPlanePoint(wide.get(), vekPoint{0, 0, 1}), 4.0f);
    EXPECT_FLOAT_EQ(vekDistPlaneVoxel(wide.get(), vekVoxel{5, 5, -2, 0}), -8.0f);

    PlaneHolder at = held(vekCreatePlane());
    vekSetPlanePos(at.get(), 1, 2, 3);
    // The bias is minus the dot product of normal and position: -(0 * 1 + 0 * 2 + 1 * 3) = -3.
    EXPECT_FLOAT_EQ(vekGetBiasFromPlane(at.get()), -3.0f);
    vekTranslatePlane(at.get(), 1, -1, 0.5f);
    expectPoint(at->pos, 2, 1, 3.5f, 0);

    PlaneHolder yz = held(vekCreatePlane());
    vekSetPlanePos(yz.get(), 5, 0, 0);
    vekSetPlaneOrient(yz.get(), 1, 0, 0);
    // The plane is x = 5, so the y and z passed in come back unchanged with x filled in from the
    // plane.
    expectPoint(vekGetPointFromYZPlaneProjection(yz.get(), 7, 9), 5, 7, 9, 0);

    PlaneHolder turned = held(vekCreatePlane());
    vekSetPlanePos(turned.get(), 1, 2, 3);
    vekRotatePlane(turned.get(), 0, 90);
    // Axis 0 is X and the angle is in degrees. The rotation turns the normal only, and the
    // position stays.
    expectVector(turned->normal, 0, -1, 0);
    expectPoint(turned->pos, 1, 2, 3, 0);
    vekRotatePlane(turned.get(), 2, 90);  // about Z, (0, -1, 0) goes to (1, 0, 0)
    expectVector(turned->normal, 1, 0, 0);
}

// The three-point constructors: the centroid of voxels is taken in double, the plain form keeps the
// first point and normalises on demand, and collinear input gives null (with a warning for points
// only) or, for the plain form, a zero normal.
TEST(Plane, FromThreePoints) {
    PlaneHolder vox = held(vekDefinePlaneFromVoxels(vekVoxel{0, 0, 1, 0}, vekVoxel{3, 0, 1, 0}, vekVoxel{0, 2, 1, 0}));
    ASSERT_NE(vox, nullptr);
    expectPoint(vox->pos, 1, 2.0f / 3, 1);
    expectVector(vox->normal, 0, 0, 6, 0);
    // Voxels far apart: the integer differences do not wrap.
    PlaneHolder far = held(vekDefinePlaneFromVoxels(vekVoxel{-2000000000, 0, 0, 0}, vekVoxel{2000000000, 0, 0, 0},
                                                    vekVoxel{-2000000000, 1, 0, 0}));
    ASSERT_NE(far, nullptr);
    // The x difference is 4000000000, beyond a 32-bit int. Wrapped, it would become -294967296 and
    // turn the normal's z negative, which this sign check would catch.
    EXPECT_GT(far->normal.z, 0.0f);

    PlaneHolder plain = held(vekGetPlaneFrom3Points(false, vekPoint{1, 1, 1}, vekPoint{3, 1, 1}, vekPoint{1, 1, 4}));
    expectPoint(plain->pos, 1, 1, 1, 0);
    // The edges (2, 0, 0) and (0, 0, 3) give the cross product (0, -6, 0).
    expectVector(plain->normal, 0, -6, 0, 0);
    PlaneHolder unit = held(vekGetPlaneFrom3Points(true, vekPoint{1, 1, 1}, vekPoint{3, 1, 1}, vekPoint{1, 1, 4}));
    expectVector(unit->normal, 0, -1, 0);
    PlaneHolder line = held(vekGetPlaneFrom3Points(true, vekPoint{0, 0, 0}, vekPoint{1, 1, 1}, vekPoint{2, 2, 2}));
    // Normalising was asked for, but a zero cross product has no length to divide by and must stay
    // zero instead of becoming NaN.
    expectVector(line->normal, 0, 0, 0, 0);

    // Starts as a non-null marker, never dereferenced, so that the null seen below must come from
    // the call.
    vekPlane *collinear = reinterpret_cast<vekPlane *>(1);
    const std::string out = stdoutOf(
        [&] { collinear = vekDefinePlaneFromPoints(vekPoint{0, 0, 0}, vekPoint{1, 1, 1}, vekPoint{2, 2, 2}); });
    EXPECT_EQ(collinear, nullptr);
    EXPECT_EQ(out, "\nWarning in vekDefinePlaneFromPoints: \nCollinear points were found.\n");
    const std::string quiet = stdoutOf([&] {
        EXPECT_EQ(vekDefinePlaneFromVoxels(vekVoxel{0, 0, 0, 0}, vekVoxel{1, 2, 3, 0}, vekVoxel{2, 4, 6, 0}), nullptr);
    });
    EXPECT_EQ(quiet, "");
}

TEST(Plane, RefusesWhatItCannotUse) {
    PlaneHolder plane = held(vekCreatePlane());
    EXPECT_EQ(fatalOf([&] { vekSetPlaneOrient(plane.get(), 0, 0, 0); }), "vekSetPlaneOrient: There is no orientation");
    EXPECT_EQ(fatalOf([&] { vekPlaneSide(nullptr, vekPoint{0, 0, 0}); }), "vekPlaneSide: Plane is NULL");
    EXPECT_EQ(fatalOf([&] { vekRotatePlane(nullptr, 0, 1); }), "vekRotatePlane: Plane is NULL");
    EXPECT_EQ(fatalOf([&] { vekSetPlanePos(nullptr, 0, 0, 0); }), "vekSetPlanePos: Plane is NULL");

    vekPlane *none = nullptr;
    // Destroying takes the address of the pointer. Both a null plane and a null address must be
    // accepted.
    vekDestroyPlane(&none);
    vekDestroyPlane(nullptr);
    vekPlane *zero = static_cast<vekPlane *>(calloc(1, sizeof(vekPlane)));
    vekDestroyPlane(&zero);
    EXPECT_EQ(zero, nullptr);
}

// Written files: the object with its two keys in order, ten decimals, parent directories made on
// the way; read back exactly; wrong extensions, a null plane and malformed files.
TEST(Plane, Files) {
    ScratchDir dir;
    PlaneHolder plane = held(vekCreatePlane());
    vekSetPlaneOrient(plane.get(), 1, 2, 3);
    vekSetPlanePos(plane.get(), 12.25f, -3.5f, 100.125f);
    const std::string path = dir / "out/nested/plane.json";
    vekWritePlane(plane.get(), "%s/out/nested/%s", dir.path().c_str(), "plane.json");
    EXPECT_TRUE(vekDirExists("%s/out/nested", dir.path().c_str()));
    const std::string text = readFile(path);
    EXPECT_LT(text.find("\"normal\""), text.find("\"reference-point\"")) << text;
    EXPECT_NE(text.find("12.2500000000"), std::string::npos) << text;

    PlaneHolder back = held(vekReadPlane("%s", path.c_str()));
    // Exact equality holds because ten decimals err by at most 5e-11, while neighbouring floats
    // near 0.27, the smallest component, are about 3e-8 apart.
    EXPECT_EQ(back->normal.x, plane->normal.x);
    EXPECT_EQ(back->normal.y, plane->normal.y);
    EXPECT_EQ(back->normal.z, plane->normal.z);
    EXPECT_EQ(back->pos.x, plane->pos.x);
    EXPECT_EQ(back->pos.y, plane->pos.y);
    EXPECT_EQ(back->pos.z, plane->pos.z);

    // Writing a null plane must return before any directory is made, and without a fatal error.
    vekWritePlane(nullptr, "%s", (dir / "none/plane.json").c_str());
    EXPECT_FALSE(vekDirExists("%s/none", dir.path().c_str()));

    const std::string txt = dir / "plane.txt";
    EXPECT_EQ(fatalOf([&] { vekWritePlane(plane.get(), "%s", txt.c_str()); }),
              "vekWritePlane: Pathname " + txt + " is not a json file");
    // This file was never written, so the extension has to be checked before the file is opened.
    EXPECT_EQ(fatalOf([&] { vekReadPlane("%s", txt.c_str()); }), "vekReadPlane: Pathname " + txt + " is not a json file");

    // A stored normal is kept as read, not made unit.
    const std::string raw = dir / "raw.json";
    writeFile(raw, "{\"normal\": [0.0, 0.0, 2.5], \"reference-point\": [1.5, 2.0, 3.0, 4.0]}");
    PlaneHolder rawPlane = held(vekReadPlane("%s", raw.c_str()));
    expectVector(rawPlane->normal, 0, 0, 2.5f, 0);
    // The file gives four coordinates; the first three are used and the fourth is ignored.
    expectPoint(rawPlane->pos, 1.5f, 2, 3, 0);

    // Short arrays are ours; a missing key, an array of integers (the reader types an array by its
    // first element) and an empty array stop in the dictionary lookup.
    struct Bad {
        const char *text, *error;
    };
    // The table below keeps pointers into this string, so it must outlive the loop. The path holds
    // for each case because they all rewrite bad.json.
    const std::string invalid = "vekReadPlane: Invalid plane file " + (dir / "bad.json");
    const Bad bad[] = {
        {"{\"normal\": [0.0, 1.0], \"reference-point\": [1.0, 2.0, 3.0]}", invalid.c_str()},
        {"{\"normal\": [0.0, 0.0, 1.0], \"reference-point\": [1.5]}", invalid.c_str()},
        {"{\"normal\": [0, 0, 1], \"reference-point\": [1.0, 2.0, 3.0]}", "vekGetValFromDict: Value "},
        {"{\"reference-point\": [1.0, 2.0, 3.0]}", "vekGetGValFromDict: KeyError: "},
        {"{\"normal\": [], \"reference-point\": [1.0, 2.0, 3.0]}", "vekGetValFromDict: Value "},
    };
    for (const Bad &b : bad) {
        writeFile(dir / "bad.json", b.text);
        const std::string error = fatalOf([&] { vekReadPlane("%s", (dir / "bad.json").c_str()); });
        // rfind from position 0 tests for a prefix, since the dictionary errors go on with text
        // that is not checked here.
        EXPECT_EQ(error.rfind(b.error, 0), 0u) << b.text << " gave " << error;
    }
}

} // namespace planes
