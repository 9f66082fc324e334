/*
 * Checks slicing, restacking, axis switches, mirrors, colour conversion and colour-bar drawing on
 * small synthetic images whose expected values can be worked out by hand. Inputs come from the
 * ramp and colour builders, go through one library call, and are compared by sizes, voxel spacing
 * and raw planes. Images are wrapped in ImageHolder as soon as they are returned, while file sets
 * and colour tables are destroyed by hand after their last use. Failure cases run inside fatalOf,
 * which yields the error text, so the exact wording of the messages is part of what is tested.
 */
#include <cstdint>
#include <string>
#include <vector>

#include "core/file_helpers.hpp"
#include "image/image_helpers.hpp"
#include "vekColor.h"
#include "vekFileSet.h"
#include "vekImageFile.h"
#include "vekImageSlices.h"
#include "vek_test.hpp"

namespace image_slices {

using vek::test::fatalOf;
using vek::test::ImageHolder;
using vek::test::imageOf;
using vek::test::rampImage;
using vek::test::readFile;
using vek::test::ScratchDir;
using vek::test::sizesOf;
using vek::test::valuesOf;
using vek::test::voxelSizesOf;
using vek::test::writeFile;

namespace {

// A colour volume whose val, Cb and Cr differ at every voxel.
vekImage *colourVolume(int xs, int ys, int zs) {
    // Cr is 200 + p, so it stays within 8 bits only while p is at most 55. The 3x2x2 volumes used
    // below have 12 voxels and reach 211.
    vekImage *img = vekCreateColorImage(xs, ys, zs, 8);
    for (int p = 0; p < img->n; p++) {
        img->val[p] = p;
        img->Cb[p] = static_cast<unsigned short>(100 + p);
        img->Cr[p] = static_cast<unsigned short>(200 + p);
    }
    return img;
}

// Changes the image in place and returns the same pointer, so the call can be nested directly in
// an ImageHolder constructor without a second owner.
vekImage *withVoxelSize(vekImage *img, float dx, float dy, float dz) {
    img->dx = dx;
    img->dy = dy;
    img->dz = dz;
    return img;
}

// Widens n entries to int so that a chroma plane can be compared with a plain vector. The plane
// must hold at least n entries; nothing here checks it.
std::vector<int> planeOf(const unsigned short *plane, int n) { return std::vector<int>(plane, plane + n); }

} // namespace

// Lower, mixed and upper case must all be accepted, and the error must quote the rejected word
// with its original capitals.
TEST(ImageSlices, PlaneNames) {
    EXPECT_EQ(vekGetImagePlaneOrientation("axial"), VEK_AXIAL);
    EXPECT_EQ(vekGetImagePlaneOrientation("Coronal"), VEK_CORONAL);
    EXPECT_EQ(vekGetImagePlaneOrientation("SAGITTAL"), VEK_SAGITTAL);
    EXPECT_EQ(fatalOf([] { vekGetImagePlaneOrientation("Sideways"); }),
              "vekGetImagePlaneOrientation: Invalid string for orientation: \"Sideways\"\nTry: AXIAL, CORONAL, or SAGITTAL");
}

// The volume has three different side lengths, so a slice with swapped axes shows up in its sizes
// as well as in its values.
TEST(ImageSlices, GetAndPutByCoordinate) {
    ImageHolder vol(withVoxelSize(rampImage(4, 3, 2), 1, 2, 3));
    // A ZX slice runs along z in its x direction and along x in its y direction. Slice voxel (1,
    // 3) at y = 1 is therefore volume voxel (3, 1, 1). The spacing stays in the volume's order and
    // is not permuted with the axes.
    ImageHolder zx(vekGetZXSlice(vol.get(), 1));
    EXPECT_EQ(sizesOf(zx.get()), std::vector<int>({2, 4, 1}));
    EXPECT_EQ(vekImgVal(zx.get(), 1, 3, 0), vekImgVal(vol.get(), 3, 1, 1));
    EXPECT_EQ(voxelSizesOf(zx.get()), std::vector<float>({1, 2, 3}));
    // Here y becomes the slice's x and z its y, so slice voxel (2, 1) at x = 2 is volume voxel (2,
    // 2, 1).
    ImageHolder yz(vekGetYZSlice(vol.get(), 2));
    EXPECT_EQ(sizesOf(yz.get()), std::vector<int>({3, 2, 1}));
    EXPECT_EQ(vekImgVal(yz.get(), 2, 1, 0), vekImgVal(vol.get(), 2, 2, 1));

    // Every slice put back at its place rebuilds the volume, along each axis.
    struct Axis {
        // The number of slices along the axis: 2 for z, 3 for y and 4 for x. It also labels a
        // failure, which works because the three counts differ.
        int count;
        vekImage *(*get)(const vekImage *, int);
        void (*put)(vekImage *, const vekImage *, int);
    };
    for (const Axis &a : {Axis{2, vekGetXYSlice, vekPutXYSlice}, Axis{3, vekGetZXSlice, vekPutZXSlice},
                          Axis{4, vekGetYZSlice, vekPutYZSlice}}) {
        // Starts from a separate image, so the comparison passes only if the puts together fill in
        // the whole volume.
        ImageHolder rebuilt(vekCreateImage(4, 3, 2));
        for (int c = 0; c < a.count; c++) {
            ImageHolder s(a.get(vol.get(), c));
            a.put(rebuilt.get(), s.get(), c);
        }
        EXPECT_EQ(valuesOf(rebuilt.get()), valuesOf(vol.get())) << a.count;
    }

    // A 3x4 slice fits none of the axes, which need 4x3, 2x4 and 3x2.
    ImageHolder wrong(vekCreateImage(3, 4, 1));
    EXPECT_EQ(fatalOf([&] { vekPutXYSlice(vol.get(), wrong.get(), 0); }), "vekPutXYSlice: Image and slice are incompatibles");
    EXPECT_EQ(fatalOf([&] { vekPutZXSlice(vol.get(), wrong.get(), 0); }), "vekPutZXSlice: Image and slice are incompatibles");
    EXPECT_EQ(fatalOf([&] { vekPutYZSlice(vol.get(), wrong.get(), 0); }), "vekPutYZSlice: Image and slice are incompatibles");
    // Both the size and the coordinate are bad here, and the coordinate error is the one expected,
    // so that check has to come first.
    EXPECT_EQ(fatalOf([&] { vekPutXYSlice(vol.get(), wrong.get(), 2); }), "vekPutXYSlice: Invalid z coordinate");
    EXPECT_EQ(fatalOf([&] { vekGetXYSlice(vol.get(), -1); }), "vekGetXYSlice: Invalid z coordinate");
    EXPECT_EQ(fatalOf([&] { vekGetZXSlice(vol.get(), 3); }), "vekGetZXSlice: Invalid y coordinate");
    // The slice has the right size this time, leaving x = 4, one past the end, as the only fault.
    EXPECT_EQ(fatalOf([&] { vekPutYZSlice(vol.get(), yz.get(), 4); }), "vekPutYZSlice: Invalid x coordinate");
}

TEST(ImageSlices, ColourSlicesCarryTheirChroma) {
    ImageHolder vol(colourVolume(3, 2, 2));
    // Slice z = 1 begins at voxel 3 * 2 * 1 = 6, hence values 6 to 11 and the same offsets in Cb
    // and Cr.
    ImageHolder xy(vekGetXYSlice(vol.get(), 1));
    ASSERT_TRUE(vekIsColorImage(xy.get()));
    EXPECT_EQ(valuesOf(xy.get()), std::vector<int>({6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(planeOf(xy->Cb, 6), std::vector<int>({106, 107, 108, 109, 110, 111}));
    EXPECT_EQ(planeOf(xy->Cr, 6), std::vector<int>({206, 207, 208, 209, 210, 211}));
    ImageHolder target(vekCreateColorImage(3, 2, 2, 8));
    // Writing to z = 0 places the slice in the first six entries, a different position from the
    // one it was read from.
    vekPutXYSlice(target.get(), xy.get(), 0);
    EXPECT_EQ(planeOf(target->Cr, 6), std::vector<int>({206, 207, 208, 209, 210, 211}));
    // A grey slice has no chroma to give a colour volume.
    ImageHolder grey(vekCreateImage(3, 2, 1));
    EXPECT_EQ(fatalOf([&] { vekPutXYSlice(target.get(), grey.get(), 0); }), "vekPutXYSlice: Image and slice are incompatibles");
    // A grey volume takes only the values of a colour slice.
    ImageHolder greyVol(vekCreateImage(3, 2, 2));
    vekPutXYSlice(greyVol.get(), xy.get(), 1);
    EXPECT_EQ(std::vector<int>(greyVol->val + 6, greyVol->val + 12), valuesOf(xy.get()));
    EXPECT_FALSE(vekIsColorImage(greyVol.get()));
}

TEST(ImageSlices, ExtractByPlane) {
    ImageHolder vol(withVoxelSize(rampImage(4, 3, 2), 1, 2, 3));
    ImageHolder ax(vekExtractSlice(vol.get(), VEK_AXIAL, 1));
    EXPECT_EQ(valuesOf(ax.get()), std::vector<int>(vol->val + 12, vol->val + 24));
    // The coronal view is laid out as x by z, unlike vekGetZXSlice, which gives z by x. Slice
    // voxel (3, 1) at y = 2 is volume voxel (3, 2, 1).
    ImageHolder cor(vekExtractSlice(vol.get(), VEK_CORONAL, 2));
    EXPECT_EQ(sizesOf(cor.get()), std::vector<int>({4, 2, 1}));
    EXPECT_EQ(vekImgVal(cor.get(), 3, 1, 0), vekImgVal(vol.get(), 3, 2, 1));
    EXPECT_EQ(voxelSizesOf(cor.get()), std::vector<float>({1, 2, 3}));
    ImageHolder sag(vekExtractSlice(vol.get(), VEK_SAGITTAL, 3));
    EXPECT_EQ(sizesOf(sag.get()), std::vector<int>({3, 2, 1}));
    EXPECT_EQ(vekImgVal(sag.get(), 2, 1, 0), vekImgVal(vol.get(), 3, 2, 1));

    ImageHolder colour(colourVolume(3, 2, 2));
    // With x fixed at 1, the voxel index is 1 + 3y + 6z, giving 1, 4, 7 and 10, and Cb adds 100 to
    // each.
    ImageHolder csag(vekExtractSlice(colour.get(), VEK_SAGITTAL, 1));
    ASSERT_TRUE(vekIsColorImage(csag.get()));
    EXPECT_EQ(planeOf(csag->Cb, 4), std::vector<int>({101, 104, 107, 110}));

    ImageHolder flat(vekCreateImage(3, 3, 1));
    struct Case {
        const vekImage *img;
        int plane;
        long slice;
        const char *msg;
    };
    // The rows also fix the order of the checks: the flat image comes with slice -1 yet must be
    // reported as not volumetric. Slices 2, 3 and 4 are each one past the last valid index of
    // their axis.
    for (const Case &c : {Case{nullptr, 0, 0, "Volumetric Image is NULL"}, Case{flat.get(), 0, -1, "Image is not Volumetric (3D)"},
                          Case{vol.get(), 0, -1, "Invalid Slice -1 (< 0)"},
                          Case{vol.get(), VEK_AXIAL, 2, "Invalid Slice 2 (> the last Axial Slice)"},
                          Case{vol.get(), VEK_CORONAL, 3, "Invalid Slice 3 (> the last Coronal Slice)"},
                          Case{vol.get(), VEK_SAGITTAL, 4, "Invalid Slice 4 (> the last Sagittal Slice)"},
                          Case{vol.get(), 3, 0, "Invalid Image Plane"}}) {
        EXPECT_EQ(fatalOf([&] { vekExtractSlice(c.img, c.plane, c.slice); }), std::string("vekExtractSlice: ") + c.msg);
    }
}

TEST(ImageSlices, VolumesStackedFromFiles) {
    ScratchDir dir;
    ImageHolder vol(rampImage(3, 2, 3));
    std::vector<std::string> names;
    // The files are written and listed in z order, because the position in the set decides which z
    // a slice gets in the stacked volume.
    for (int z = 0; z < 3; z++) {
        ImageHolder s(vekGetXYSlice(vol.get(), z));
        // A '%' in a name must reach the readers as text, not as a format.
        names.push_back(dir / ("s%d_" + std::to_string(z) + ".pgm"));
        // The name travels as an argument to "%s". Used as the format itself, its "%d" would ask
        // for an integer that is not passed.
        vekWriteImageByExt(s.get(), "%s", names.back().c_str());
    }
    vekFileSet *set = vekInitFileSet(3, names[0].c_str(), names[1].c_str(), names[2].c_str());
    ImageHolder stacked(vekReadSlices(set));
    EXPECT_EQ(sizesOf(stacked.get()), std::vector<int>({3, 2, 3}));
    EXPECT_EQ(valuesOf(stacked.get()), valuesOf(vol.get()));
    vekDestroyFileSet(&set);

    writeFile(dir / "notes.txt", "x");
    // The first file is a valid slice, so the error must come from looking at the later entry and
    // must name that one.
    vekFileSet *bad = vekInitFileSet(2, names[0].c_str(), (dir / "notes.txt").c_str());
    EXPECT_EQ(fatalOf([&] { vekReadSlices(bad); }), "vekReadSlices: File " + dir.path() + "/notes.txt is not an image!");
    vekDestroyFileSet(&bad);
    // Stores all three slices in one file, which makes it a readable image that still cannot serve
    // as a single slice.
    vekWriteImageByExt(vol.get(), "%s", (dir / "vol.scn").c_str());
    vekFileSet *deep = vekInitFileSet(2, names[0].c_str(), (dir / "vol.scn").c_str());
    EXPECT_EQ(fatalOf([&] { vekReadSlices(deep); }),
              "vekReadSlices: Cannot use 3D image " + dir.path() + "/vol.scn as a slice for computing another 3D volume!");
    vekDestroyFileSet(&deep);
}

// Each switch and mirror against its definition, on a volume large enough for the blocked and
// parallel paths.
TEST(ImageSlices, SwitchesAndMirrorsMatchTheirDefinitions) {
    // The sides are all different, so exchanging the wrong pair of axes changes the output sizes.
    // The lambdas below repeat 37, 23 and 41 as literals and must be updated together with these
    // constants.
    const int X = 37, Y = 23, Z = 41;
    ImageHolder vol(withVoxelSize(vekCreateImage(X, Y, Z), 1, 2, 3));
    // Gives each voxel its own value, so one misplaced voxel is enough to fail. The 34891 indices
    // are fewer than 100003, which shares no factor with 7919, so no remainder repeats. The
    // largest product, 34890 * 7919 = 276293910, still fits in a 32-bit int.
    for (int p = 0; p < vol->n; p++) vol->val[p] = (p * 7919) % 100003;
    struct Case {
        const char *name;
        vekImage *(*op)(const vekImage *);
        std::vector<int> sizes;
        std::vector<float> spacing;
        // Maps an input voxel to its expected place in the output. It is a plain function pointer,
        // so the lambdas assigned to it cannot capture anything.
        vekVoxel (*where)(int x, int y, int z);
    };
    // Each switch exchanges two axes and also reverses one, which makes it a rotation and not a
    // reflection. For XByZ, input (36, 0, 5) lands at (5, 22, 36). Spacing follows its axis, so
    // {1, 2, 3} becomes {3, 2, 1}; the mirrors leave sizes and spacing alone.
    const Case cases[] = {
        {"XByZ", vekSwitchXByZ, {Z, Y, X}, {3, 2, 1}, [](int x, int y, int z) { return vekVoxel{z, 23 - 1 - y, x, 0}; }},
        {"YByZ", vekSwitchYByZ, {X, Z, Y}, {1, 3, 2}, [](int x, int y, int z) { return vekVoxel{37 - 1 - x, z, y, 0}; }},
        {"XByY", vekSwitchXByY, {Y, X, Z}, {2, 1, 3}, [](int x, int y, int z) { return vekVoxel{23 - 1 - y, x, z, 0}; }},
        {"InvertX", vekInvertX, {X, Y, Z}, {1, 2, 3}, [](int x, int y, int z) { return vekVoxel{37 - 1 - x, y, z, 0}; }},
        {"InvertY", vekInvertY, {X, Y, Z}, {1, 2, 3}, [](int x, int y, int z) { return vekVoxel{x, 23 - 1 - y, z, 0}; }},
        {"InvertZ", vekInvertZ, {X, Y, Z}, {1, 2, 3}, [](int x, int y, int z) { return vekVoxel{x, y, 41 - 1 - z, 0}; }},
    };
    for (const Case &c : cases) {
        ImageHolder out(c.op(vol.get()));
        // Must stop the test on a mismatch, since the voxel loop below would otherwise index
        // outside the output.
        ASSERT_EQ(sizesOf(out.get()), c.sizes) << c.name;
        EXPECT_EQ(voxelSizesOf(out.get()), c.spacing) << c.name;
        // Collapses the comparison into one flag that ends all three loops at the first
        // difference, so a broken case reports one failure and not thousands.
        bool same = true;
        for (int z = 0; z < Z && same; z++)
            for (int y = 0; y < Y && same; y++)
                for (int x = 0; x < X && same; x++) same = vekImgVoxelVal(out.get(), c.where(x, y, z)) == vekImgVal(vol.get(), x, y, z);
        EXPECT_TRUE(same) << c.name;
    }

    // Four quarter turns, or two mirrors, give the input back.
    ImageHolder turned(vekCopyImage(vol.get()));
    // The argument is evaluated before reset runs, so the old image is still alive while it is
    // being turned. Two turns send (x, y) to (36 - x, 22 - y), and two more undo that.
    for (int k = 0; k < 4; k++) turned.reset(vekSwitchXByY(turned.get()));
    EXPECT_EQ(valuesOf(turned.get()), valuesOf(vol.get()));
    EXPECT_EQ(voxelSizesOf(turned.get()), voxelSizesOf(vol.get()));
    ImageHolder twice(vekInvertX(vol.get()));
    twice.reset(vekInvertX(twice.get()));
    EXPECT_EQ(valuesOf(twice.get()), valuesOf(vol.get()));

    // Values only: a colour input gives a grey output.
    ImageHolder colour(colourVolume(3, 2, 2));
    ImageHolder greyTurn(vekSwitchXByZ(colour.get()));
    EXPECT_FALSE(vekIsColorImage(greyTurn.get()));
}

// Compares the image conversion pixel by pixel with vekConvertPixelColorSpace, then covers the
// round trip, equal input and output spaces, and the refused combinations.
TEST(ImageColour, ConvertColorSpace) {
    ImageHolder img(vekCreateColorImage(4, 2, 1, 8));
    const int ycc[8][3] = {{16, 128, 128}, {235, 128, 128}, {81, 90, 240}, {145, 54, 34},
                           {41, 240, 110}, {120, 60, 200}, {200, 100, 100}, {60, 160, 90}};
    for (int p = 0; p < 8; p++) {
        img->val[p] = ycc[p][0];
        img->Cb[p] = static_cast<unsigned short>(ycc[p][1]);
        img->Cr[p] = static_cast<unsigned short>(ycc[p][2]);
    }
    for (vekColorSpace out : {RGB_CSPACE, HSV_CSPACE, GRAY_CSPACE}) {
        ImageHolder conv(vekConvertColorSpace(img.get(), YCbCr_CSPACE, out));
        // Has to be an assertion: the loop below reads Cb and Cr whenever the output is not grey.
        ASSERT_EQ(vekIsColorImage(conv.get()), out != GRAY_CSPACE);
        for (int p = 0; p < 8; p++) {
            const vekFColor in{{static_cast<float>(ycc[p][0]), static_cast<float>(ycc[p][1]), static_cast<float>(ycc[p][2])}};
            const vekFColor ref = vekConvertPixelColorSpace(in, YCbCr_CSPACE, out, 255);
            // The float reference is cut to int, not rounded, so a result such as 81.9 must be
            // stored as 81.
            EXPECT_EQ(conv->val[p], static_cast<int>(ref.val[0])) << out << " " << p;
            if (out != GRAY_CSPACE) {
                EXPECT_EQ(conv->Cb[p], static_cast<int>(ref.val[1])) << out << " " << p;
                EXPECT_EQ(conv->Cr[p], static_cast<int>(ref.val[2])) << out << " " << p;
            }
        }
    }
    // RGB and back: black, white and the primaries (the first four) come back within a unit.
    ImageHolder rgb(vekConvertColorSpace(img.get(), YCbCr_CSPACE, RGB_CSPACE));
    ImageHolder back(vekConvertColorSpace(rgb.get(), RGB_CSPACE, YCbCr_CSPACE));
    // Only val is compared. Fractions are dropped in both directions, so an exact match cannot be
    // demanded.
    for (int p = 0; p < 4; p++) EXPECT_NEAR(back->val[p], img->val[p], 1) << p;

    // The pixels hold YCbCr numbers but are declared as RGB. With equal input and output spaces,
    // val must pass through unchanged.
    ImageHolder same(vekConvertColorSpace(img.get(), RGB_CSPACE, RGB_CSPACE));
    EXPECT_EQ(valuesOf(same.get()), valuesOf(img.get()));
    ImageHolder grey(withVoxelSize(rampImage(3, 1, 1, 10), 2, 2, 2));
    // The copy has to keep the voxel spacing too, not just the values.
    ImageHolder greyCopy(vekConvertColorSpace(grey.get(), GRAY_CSPACE, GRAY_CSPACE));
    EXPECT_EQ(valuesOf(greyCopy.get()), valuesOf(grey.get()));
    EXPECT_EQ(voxelSizesOf(greyCopy.get()), std::vector<float>({2, 2, 2}));

    const std::string pre = "vekConvertColorSpace: ";
    EXPECT_EQ(fatalOf([&] { vekConvertColorSpace(img.get(), GRAY_CSPACE, RGB_CSPACE); }),
              pre + "The number of image channels (3) and the specified input color space does not match");
    EXPECT_EQ(fatalOf([&] { vekConvertColorSpace(grey.get(), RGB_CSPACE, GRAY_CSPACE); }),
              pre + "The number of image channels (1) and the specified input color space does not match");
    // The channel count agrees with the declared input space here, so this reaches the separate
    // rule that a grey image cannot be turned into a colour one.
    EXPECT_EQ(fatalOf([&] { vekConvertColorSpace(grey.get(), GRAY_CSPACE, RGB_CSPACE); }),
              pre + "Color image representation can only be used with color images. The given image is grayscale.");
    // Float colour spaces are refused on either side of the conversion, each with its own message;
    // this is the input side.
    EXPECT_EQ(fatalOf([&] { vekConvertColorSpace(img.get(), LAB_CSPACE, RGB_CSPACE); }),
              pre + "The input color space is float and this method receives an integer image (vekImage). Use the "
                    "method vekMConvertColorSpace() instead.");
    EXPECT_EQ(fatalOf([&] { vekConvertColorSpace(img.get(), RGB_CSPACE, LABNorm_CSPACE); }),
              pre + "The chosen output color space is float and this method returns an integer image (vekImage). Use "
                    "the method vekMConvertColorSpace() instead.");
}

TEST(ImageColour, ColourTableStripes) {
    vekColorTable *four = vekCreateColorTable(4);
    for (int c = 0; c < 4; c++) four->color[c] = vekRGBColor(60 * c, 255 - 60 * c, 30);
    // Ten rows over four colours give 10 / 4 = 2 whole rows each, so row 5 shows colour 2. The two
    // rows left over, 8 and 9, stay zero in all three planes.
    ImageHolder img(vekColorTableToImage(four, 3, 10));
    ASSERT_TRUE(vekIsColorImage(img.get()));
    for (int row = 0; row < 10; row++) {
        const vekColor want = row < 8 ? vekRGBtoYCbCr(four->color[row / 2], 255) : vekColor{{0, 0, 0}, 0};
        for (int x = 0; x < 3; x++) {
            const int p = x + img->tby[row];
            EXPECT_EQ(std::vector<int>({img->val[p], img->Cb[p], img->Cr[p]}),
                      std::vector<int>({want.val[0], want.val[1], want.val[2]}))
                << row;
        }
    }
    // Freed only after the loop, which still reads the table's colours to build the expected
    // values.
    vekDestroyColorTable(&four);

    vekColorTable *twenty = vekCreateColorTable(20);
    for (int c = 0; c < 20; c++) twenty->color[c] = vekRGBColor(10 * c, 5 * c, 255 - 10 * c);
    // With more colours than rows, the table is sampled: 20 / 10 = 2, so row 3 shows colour 6 and
    // the odd colours do not appear.
    ImageHolder many(vekColorTableToImage(twenty, 2, 10));
    for (int row = 0; row < 10; row++) {
        const vekColor want = vekRGBtoYCbCr(twenty->color[2 * row], 255);
        EXPECT_EQ(many->val[many->tby[row]], want.val[0]) << row;
        EXPECT_EQ(many->Cb[many->tby[row] + 1], want.val[1]) << row;
    }
    vekDestroyColorTable(&twenty);
}

TEST(ImageColour, TickMarks) {
    ScratchDir dir;
    ImageHolder bar(vekCreateColorImage(20, 100, 1, 8));
    // The background of 200 differs from the tick value 16, so the scan below finds tick rows
    // only.
    vekSetImage(bar.get(), 200);
    // Four intervals give five marks and five labels, 0.5 apart. The rows are 99 / 4 = 24 apart
    // after truncation; a step of 25 would put the last mark on row 100, outside the image.
    vekTickColorTableImage(bar.get(), 4, (dir / "ticks.txt").c_str(), 0.0f, 2.0f);
    EXPECT_EQ(readFile(dir / "ticks.txt"), "0.000000\n0.500000\n1.000000\n1.500000\n2.000000\n");
    std::vector<int> rows;
    for (int y = 0; y < 100; y++)
        if (vekImgVal(bar.get(), 0, y, 0) == 16) rows.push_back(y);
    EXPECT_EQ(rows, std::vector<int>({0, 24, 48, 72, 96}));
    // The tick spans x = 0 to (int)(xsize * 0.1) = 2 and is dark neutral.
    EXPECT_EQ(vekImgVal(bar.get(), 2, 24, 0), 16);
    EXPECT_EQ(vekImgVal(bar.get(), 3, 24, 0), 200);
    EXPECT_EQ(bar->Cb[2 + bar->tby[24]], 128);

    ImageHolder grey(vekCreateImage(10, 10, 1));
    // A grey input is turned into a colour image in place, so the same holder is checked
    // afterwards. One interval puts its marks on the first and last rows, 0 and 9.
    vekTickColorTableImage(grey.get(), 1, (dir / "g.txt").c_str(), -1.0f, 1.0f);
    EXPECT_TRUE(vekIsColorImage(grey.get()));
    EXPECT_EQ(readFile(dir / "g.txt"), "-1.000000\n1.000000\n");
    EXPECT_EQ(vekImgVal(grey.get(), 1, 9, 0), 16);
    // The directory "no" is never created, so opening the label file fails and the system's reason
    // is appended to the message.
    EXPECT_EQ(fatalOf([&] { vekTickColorTableImage(bar.get(), 4, (dir / "no/t.txt").c_str(), 0.0f, 1.0f); }),
              "vekTickColorTableImage: Cannot open file " + dir.path() + "/no/t.txt: No such file or directory");
}

} // namespace image_slices
