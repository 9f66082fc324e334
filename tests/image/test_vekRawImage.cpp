/*
 * Checks the readers and writers for raw slices, raw scenes, VTK structured points and CSV point
 * lists against exact bytes on disk. The usual path is to write a small image into a ScratchDir,
 * compare the file's size or bytes, read it back and compare voxel values. Raw files carry no
 * header, so size and bit depth must come from the caller or from the file name. Refusals are
 * checked by comparing the message fatalOf returns, which makes the wording of each compared
 * message part of the contract.
 */
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/file_helpers.hpp"
#include "image/image_helpers.hpp"
#include "vekImageFile.h"
#include "vekRawImage.h"
#include "vek_test.hpp"

namespace raw_image {

using vek::test::exists;
using vek::test::fatalOf;
using vek::test::ImageHolder;
using vek::test::imageOf;
using vek::test::rampImage;
using vek::test::readFile;
using vek::test::ScratchDir;
using vek::test::sizesOf;
using vek::test::stdoutOf;
using vek::test::valuesOf;
using vek::test::voxelSizesOf;
using vek::test::writeFile;

TEST(RawSlices, WidthFollowsTheMaximumAndNamesTheSlice) {
    ScratchDir dir;
    const std::string base = dir / "s";
    struct Case {
        int maximum;
        std::size_t bytes;
    };
    // The second number is bytes per voxel. 4000 still takes two bytes but 4096 already takes
    // four, although it would fit in 16 bits, so these two cases bracket the switch.
    for (const Case &c : {Case{255, 1}, Case{4000, 2}, Case{4096, 4}, Case{5000, 4}}) {
        ImageHolder img(rampImage(3, 2, 2));
        // Index 11 is the last voxel of the 3 x 2 x 2 image and lies in slice 1. Slice 0 must
        // still grow to the same width, because the width is chosen once from the maximum of the
        // whole image.
        img->val[11] = c.maximum;
        vekWriteRawSlices(img.get(), base.c_str());
        EXPECT_EQ(readFile(base + "000.raw").size(), 6 * c.bytes) << c.maximum;
        EXPECT_EQ(readFile(base + "001.raw").size(), 6 * c.bytes) << c.maximum;
        // The reader has to be told the width in bits, since nothing in the slice files records
        // it.
        ImageHolder back(vekReadRawSlices(base.c_str(), 0, 1, 3, 2, static_cast<int>(8 * c.bytes)));
        EXPECT_EQ(valuesOf(back.get()), valuesOf(img.get())) << c.maximum;
    }
    // Slices first..last, slice `first` becoming z = 0; numbers past 999 take more digits.
    ImageHolder four(rampImage(2, 2, 6, 1));
    // Reusing the base name overwrites slices 000 and 001 with 2 x 2 one-byte data and adds 002 to
    // 005, which the reads below depend on.
    vekWriteRawSlices(four.get(), base.c_str());
    ImageHolder part(vekReadRawSlices(base.c_str(), 3, 5, 2, 2, 8));
    EXPECT_EQ(sizesOf(part.get()), std::vector<int>({2, 2, 3}));
    // A slice holds 4 voxels, so slices 3 to 5 are the values at offsets 12 to 23 of the six-slice
    // image.
    EXPECT_EQ(valuesOf(part.get()), std::vector<int>(four->val + 12, four->val + 24));
    writeFile(base + "1000.raw", std::string("\x01\x02\x03\x04", 4));
    ImageHolder thousand(vekReadRawSlices(base.c_str(), 1000, 1000, 2, 2, 8));
    EXPECT_EQ(valuesOf(thousand.get()), std::vector<int>({1, 2, 3, 4}));

    EXPECT_EQ(fatalOf([&] { vekReadRawSlices(base.c_str(), 0, 0, 2, 2, 12); }),
              "vekReadRawSlices: Invalid number of bits per voxel");
    // The file holds 4 bytes, but 2 x 2 voxels at 16 bits need 8.
    EXPECT_EQ(fatalOf([&] { vekReadRawSlices(base.c_str(), 1000, 1000, 2, 2, 16); }), "vekReadRawSlices: Reading error");
    // Slice 7 was not written. The name in the message also shows the number padded with zeros to
    // three digits.
    EXPECT_EQ(fatalOf([&] { vekReadRawSlices(base.c_str(), 7, 7, 2, 2, 8); }),
              "vekReadRawSlices: Cannot open file " + base + "007.raw");
}

TEST(RawScene, WidthAndRoundTrip) {
    ScratchDir dir;
    ImageHolder img(rampImage(3, 2, 2));
    img->val[5] = 5000;
    vekWriteRawScene(img.get(), "%s/a.raw", dir.path().c_str());
    // Here 5000 takes two bytes, giving 12 x 2 = 24, whereas the slice writer uses four bytes for
    // the same maximum. The two width rules must not be merged.
    EXPECT_EQ(readFile(dir / "a.raw").size(), 24u);
    // Voxel 5 starts at byte 5 x 2 = 10, and 5000 is 0x1388, so the low byte 0x88 comes first.
    EXPECT_EQ(readFile(dir / "a.raw").substr(10, 2), std::string("\x88\x13", 2));
    ImageHolder back(vekReadRawScene(3, 2, 2, 16, "%s/a.raw", dir.path().c_str()));
    EXPECT_EQ(valuesOf(back.get()), valuesOf(img.get()));
    EXPECT_EQ(voxelSizesOf(back.get()), std::vector<float>({1, 1, 1}));
    // 70000 is above 65535, the largest 16-bit value, so the scene must be written with 32 bits
    // per voxel.
    img->val[5] = 70000;
    vekWriteRawScene(img.get(), "%s/b.raw", dir.path().c_str());
    ImageHolder wide(vekReadRawScene(3, 2, 2, 32, "%s/b.raw", dir.path().c_str()));
    EXPECT_EQ(valuesOf(wide.get()), valuesOf(img.get()));

    // b.raw holds 12 x 4 = 48 bytes, while 4 x 2 x 2 voxels at 32 bits would need 64.
    EXPECT_EQ(fatalOf([&] { vekReadRawScene(4, 2, 2, 32, "%s/b.raw", dir.path().c_str()); }), "vekReadRawScene: Reading error");
    EXPECT_EQ(fatalOf([&] { vekReadRawScene(3, 2, 2, 7, "%s/b.raw", dir.path().c_str()); }),
              "vekReadRawScene: Invalid number of bits per voxel");
    // Sizes far beyond the file (they may come from a file name) are refused before the image is made.
    EXPECT_EQ(fatalOf([&] { vekReadRawScene(40000, 40000, 1, 8, "%s/b.raw", dir.path().c_str()); }),
              "vekReadRawScene: Reading error");
    // With the same impossible sizes, a missing file is reported as one that cannot be opened, not
    // as a size mismatch.
    EXPECT_EQ(fatalOf([&] { vekReadRawScene(40000, 40000, 1, 8, "%s/none.raw", dir.path().c_str()); }),
              "vekReadRawScene: Cannot open file " + dir.path() + "/none.raw");
}

TEST(RawScene, GeometryInTheFileName) {
    ScratchDir dir;
    ImageHolder img(rampImage(4, 3, 2));
    img->dx = 0.5f;
    img->dz = 2.25f;
    vekWriteRawSceneWithInfoOnFilename(img.get(), "%s/scene.raw", dir.path().c_str());
    // The writer adds sizes, bits and voxel sizes before the extension. Voxel sizes are printed
    // with six decimals, so the expected name must spell them that way.
    const std::string name = dir / "scene_sfx_4_3_2_8_0.500000_1.000000_2.250000.raw";
    EXPECT_EQ(readFile(name).size(), 24u);
    ImageHolder back(vekReadRawSceneWithInfoOnFilename("%s", name.c_str()));
    EXPECT_EQ(valuesOf(back.get()), valuesOf(img.get()));
    EXPECT_EQ(voxelSizesOf(back.get()), std::vector<float>({0.5f, 1.0f, 2.25f}));

    // Negative values: the name says 32 bits and the data is 32 bits, so the file reads back.
    ImageHolder neg(imageOf(2, 1, 1, {-7, 100}));
    vekWriteRawSceneWithInfoOnFilename(neg.get(), "%s/n.raw", dir.path().c_str());
    const std::string nname = dir / "n_sfx_2_1_1_32_1.000000_1.000000_1.000000.raw";
    EXPECT_EQ(readFile(nname).size(), 8u);
    ImageHolder nback(vekReadRawSceneWithInfoOnFilename("%s", nname.c_str()));
    EXPECT_EQ(valuesOf(nback.get()), std::vector<int>({-7, 100}));
    // 65535 is the last value that fits in 16 bits: two voxels make 4 bytes, and the name must say
    // 16.
    ImageHolder big(imageOf(2, 1, 1, {0, 65535}));
    vekWriteRawSceneWithInfoOnFilename(big.get(), "%s/big.raw", dir.path().c_str());
    EXPECT_EQ(readFile(dir / "big_sfx_2_1_1_16_1.000000_1.000000_1.000000.raw").size(), 4u);

    // Only the name's own extension is replaced; the text after the last "sfx_" is parsed.
    ASSERT_EQ(mkdir((dir / "d.raw").c_str(), 0777), 0);
    vekWriteRawSceneWithInfoOnFilename(img.get(), "%s/d.raw/sfx_x.raw", dir.path().c_str());
    const std::string nested = dir / "d.raw/sfx_x_sfx_4_3_2_8_0.500000_1.000000_2.250000.raw";
    EXPECT_TRUE(exists(nested));
    ImageHolder nestedBack(vekReadRawSceneWithInfoOnFilename("%s", nested.c_str()));
    EXPECT_EQ(valuesOf(nestedBack.get()), valuesOf(img.get()));
    // A name describing no voxels but offset tables of 2e9 rows is refused before anything is made.
    writeFile(dir / "e_sfx_0_2000000000_1_8_1_1_1.raw", "");
    EXPECT_EQ(fatalOf([&] { vekReadRawSceneWithInfoOnFilename("%s/e_sfx_0_2000000000_1_8_1_1_1.raw", dir.path().c_str()); }),
              "vekReadRawSceneWithInfoOnFilename: Reading error");
    // plain.raw was not created, yet the message is about the suffix: the name is parsed before
    // the file is opened.
    EXPECT_EQ(fatalOf([&] { vekReadRawSceneWithInfoOnFilename("%s/plain.raw", dir.path().c_str()); }),
              "vekReadRawSceneWithInfoOnFilename: Expected raw image suffix of "
              "\"sfx_<xsize>_<ysize>_<zsize>_<nbits>_<dx>_<dy>_<dz>\" not found!");
}

TEST(VTK, WriterLayoutAndShift) {
    ScratchDir dir;
    // 16777217 is 0x01000001, which reads the same with its bytes reversed, while 5 becomes
    // 0x05000000 = 83886080.
    EXPECT_EQ(IntSwap(16777217), 16777217);
    EXPECT_EQ(IntSwap(5), 83886080);
    ImageHolder img(imageOf(2, 1, 1, {16777217, 5}));
    vekWriteVTKImage(img.get(), (dir / "a.vtk").c_str());
    // Voxels are stored as cells, so DIMENSIONS counts grid points, one more than the voxels on
    // each axis: 2 x 1 x 1 becomes 3 2 2.
    const std::string header =
        "# vtk DataFile Version 3.0\n#generated by vekSkel\nBINARY\nDATASET STRUCTURED_POINTS\nDIMENSIONS 3 2 2\n"
        "ORIGIN 0 0 0\nSPACING 1 1 1\nCELL_DATA 2\nSCALARS voxel_data int\nLOOKUP_TABLE default\n";
    // The voxel data is big-endian whatever the host order: 5 is stored as 00 00 00 05.
    EXPECT_EQ(readFile(dir / "a.vtk"), header + std::string("\x01\x00\x00\x01\x00\x00\x00\x05", 8));

    // The minimum -2 is shifted to 0 by adding 2 to every voxel. The shift is made in the caller's
    // image, which keeps the new values after the call.
    ImageHolder neg(imageOf(3, 1, 1, {-2, 0, 3}));
    EXPECT_EQ(stdoutOf([&] { vekWriteVTKImage(neg.get(), (dir / "n.vtk").c_str()); }),
              "\nWarning in vekWriteVTKImage: \nShifting image values from [-2,3] to [0,5] on the original image\n\n");
    EXPECT_EQ(valuesOf(neg.get()), std::vector<int>({0, 2, 5}));
    // This header has the same length as the one above, because only single digits differ. The
    // extra 4 bytes skip the first voxel, leaving 2 and 5.
    EXPECT_EQ(readFile(dir / "n.vtk").substr(header.size() + 4, 8), std::string("\0\0\0\x02\0\0\0\x05", 8));
    EXPECT_EQ(fatalOf([&] { vekWriteVTKImage(img.get(), (dir / "no/a.vtk").c_str()); }),
              "vekWriteVTKImage: Cannot open file " + dir.path() + "/no/a.vtk: No such file or directory");
}

TEST(VTK, ReaderTakesBytesAsBinaryVoxels) {
    ScratchDir dir;
    const std::string header = "# vtk DataFile Version 3.0\n# another comment\nBINARY\nDATASET STRUCTURED_POINTS\n"
                               "DIMENSIONS 2 3 4\nORIGIN 0 0 0\nSPACING 0.5 1 2.5\nPOINT_DATA 24\n"
                               "SCALARS v unsigned_char\nLOOKUP_TABLE default\n";
    std::string data(24, '\0');
    // Any nonzero byte must read as 1: 7 and 255 both do. The printed range still ends at 255, so
    // it describes the bytes before they are reduced to 0 and 1.
    data[1] = 7;
    data[23] = static_cast<char>(255);
    writeFile(dir / "v.vtk", header + data);
    ImageHolder img;
    EXPECT_EQ(stdoutOf([&] { img.reset(vekReadVTKImage((dir / "v.vtk").c_str())); }),
              "Input: size 3 4 2; data range 0.000000 255.000000\n");
    EXPECT_EQ(sizesOf(img.get()), std::vector<int>({3, 4, 2}));
    EXPECT_EQ(voxelSizesOf(img.get()), std::vector<float>({0.5f, 1.0f, 2.5f}));
    std::vector<int> expected(24, 0);
    expected[1] = expected[23] = 1;
    EXPECT_EQ(valuesOf(img.get()), expected);

    struct Case {
        std::string text, msg;
    };
    // A valid remainder for the headers below. The DIMENSIONS line is 17 characters with its
    // newline, so dims.substr(17) starts at ORIGIN and lets a case supply its own dimensions.
    const std::string dims = "DIMENSIONS 2 3 4\nORIGIN 0 0 0\nSPACING 1 1 1\nPOINT_DATA 24\nS\nL\n";
    for (const Case &c : {Case{"# c\nASCII\n", "cannot load ASCII files"},
                          Case{"BINARY\nDATASET POLYDATA\n", "can load only VTK structured points"},
                          Case{"BINARY\nDATASET STRUCTURED_POINTS\nDIMENSIONS 2 3\n", "Reading error"},
                          Case{"BINARY\nDATASET STRUCTURED_POINTS\n" + dims + std::string(23, '\1'), "Reading error"},
                          // Dimensions of 1.6e9 voxels over two bytes: refused before the image is made.
                          Case{"BINARY\nDATASET STRUCTURED_POINTS\nDIMENSIONS 400 2000 2000\nORIGIN 0 0 0\n"
                               "SPACING 1 1 1\nP\nS\nL\n\1\2",
                               "Reading error"},
                          // No voxels, but offset tables of 1.7e9 rows; and a size past an int.
                          Case{"BINARY\nDATASET STRUCTURED_POINTS\nDIMENSIONS 2 0 1700000000\n" + dims.substr(17),
                               "Reading error"},
                          Case{"BINARY\nDATASET STRUCTURED_POINTS\nDIMENSIONS 1 1 3000000000\n" + dims.substr(17),
                               "Reading error"},
                          Case{"# only comments\n", "Reading error"}}) {
        writeFile(dir / "bad.vtk", c.text);
        EXPECT_EQ(fatalOf([&] { vekReadVTKImage((dir / "bad.vtk").c_str()); }), "vekReadVTKImage: " + c.msg) << c.text;
    }
    EXPECT_EQ(fatalOf([&] { vekReadVTKImage((dir / "none.vtk").c_str()); }),
              "vekReadVTKImage: Cannot open file " + dir.path() + "/none.vtk");
}

TEST(PointList, BinaryVolumeAndItsScene) {
    ScratchDir dir;
    writeFile(dir / "one.csv", "0,0,0\n");
    ImageHolder one(vekCSVtoImage("%s/one.csv", dir.path().c_str()));
    EXPECT_EQ(sizesOf(one.get()), std::vector<int>({10, 10, 10}));
    // The volume has a margin of 5 voxels, so point (0,0,0) lands at (5,5,5), and each size is the
    // largest coordinate plus 10.
    EXPECT_EQ(vekImgVal(one.get(), 5, 5, 5), 255);
    EXPECT_EQ(vekMaximumValue(one.get()), 255);
    int count = 0;
    for (int p = 0; p < one->n; p++) count += one->val[p] != 0;
    EXPECT_EQ(count, 1);
    // The conversion also saves its result next to the list, with the extension replaced by .scn.
    ImageHolder scene(vekReadImage("%s/one.scn", dir.path().c_str()));
    EXPECT_EQ(valuesOf(scene.get()), valuesOf(one.get()));

    // Covers an upper-case extension, a negative coordinate and a last line without a newline. The
    // maxima 3, 7 and 2 give sizes 13, 17 and 12, and -5 is the lowest coordinate that fits, at
    // index 0.
    writeFile(dir / "pts.CSV", "3,1,0\n-5,7,2\n0,0,0");
    ImageHolder pts(vekCSVtoImage("%s/pts.CSV", dir.path().c_str()));
    EXPECT_EQ(sizesOf(pts.get()), std::vector<int>({13, 17, 12}));
    EXPECT_EQ(vekImgVal(pts.get(), 8, 6, 5), 255);
    EXPECT_EQ(vekImgVal(pts.get(), 0, 12, 7), 255);
    EXPECT_TRUE(exists(dir / "pts.scn"));

    struct Case {
        const char *name, *text;
        std::string msg;
    };
    // list.txt does exist and holds a valid point, so its "Cannot open" message comes from the
    // extension. In low.csv, y = -6 would map to index -1.
    for (const Case &c : {Case{"bad.csv", "1,2,3\n1,2\n", "vekCSVtoImage: Reading error"},
                          Case{"empty.csv", "", "vekCSVtoImage: The point list " + dir.path() + "/empty.csv is empty"},
                          Case{"low.csv", "1,2,3\n0,-6,1\n",
                               "vekCSVtoImage: Point (0, -6, 1) lies below the volume's margin of 5 voxels"},
                          Case{"list.txt", "1,2,3\n", "vekCSVtoImage: Cannot open file " + dir.path() + "/list.txt"}}) {
        writeFile(dir / c.name, c.text);
        EXPECT_EQ(fatalOf([&] { vekCSVtoImage("%s/%s", dir.path().c_str(), c.name); }), c.msg) << c.name;
    }
    EXPECT_EQ(fatalOf([&] { vekCSVtoImage("%s/none.csv", dir.path().c_str()); }),
              "vekCSVtoImage: Cannot open file " + dir.path() + "/none.csv");
    const std::string longName(150, 'x');
    EXPECT_NE(fatalOf([&] { vekCSVtoImage("%s.csv", longName.c_str()); }), "");
}

} // namespace raw_image
