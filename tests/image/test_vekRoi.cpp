/*
 * Checks regions of interest and image tilings: how they are built, queried, copied, saved to text
 * or JSON and read back, and how an image is split into tiles and recomposed. Box corners are
 * inclusive throughout, and tile boxes are stored relative to the beginning of the tiling's own
 * box. The library hands out raw pointers, so RoiArr, Tiles and Img own results until the scope
 * ends, while single ROIs and the arrays of split parts are released by hand. Voxels and tiles are
 * listed with x running fastest, and many expected indices depend on that.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "label_helpers.hpp"
#include "vekRoi.h"
#include "vekSet.h"
#include "vek_test.hpp"

namespace rois {

using vek::test::boxOf;
using vek::test::fatalOf;
using vek::test::Img;
using vek::test::imageOf;
using vek::test::planeOf;
using vek::test::sizesOf;
using vek::test::valuesOf;
using vek::test::voxelOf;

namespace {

// A private file path, removed at the end of the test.
class TempPath {
  public:
    // mkstemps replaces the six X characters in place and creates the file, so the path is unique
    // before a test writes to it. It needs the suffix length to find the X characters in front of
    // the suffix.
    explicit TempPath(const char *suffix) {
        path_ = std::string("/tmp/vek-roi-XXXXXX") + suffix;
        const int fd = mkstemps(path_.data(), static_cast<int>(std::string(suffix).size()));
        // Only the name is needed, since the library opens the path itself. On failure the
        // descriptor is -1 and there is nothing to close.
        if (fd >= 0) close(fd);
    }
    ~TempPath() { std::remove(path_.c_str()); }
    const char *c_str() const { return path_.c_str(); }

  private:
    std::string path_;
};

// Binary mode keeps the bytes exact for the layout comparisons. A file that cannot be opened gives
// an empty string.
std::string readText(const char *path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the whole content, including any NUL bytes held in the string. The stream closes on
// return, so the data is in the file before a reader opens it.
void writeText(const char *path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Takes ownership of the array and destroys it at the end of the scope, so a failing ASSERT that
// leaves the test early still releases it.
struct RoiArr {
    vekRoiArray *a;
    explicit RoiArr(vekRoiArray *arr) : a(arr) {}
    ~RoiArr() { vekDestroyRoiArray(&a); }
};

// Takes ownership of a tiling. The field t stays accessible for library calls that expect the
// plain pointer.
struct Tiles {
    vekImageTiles *t;
    explicit Tiles(vekImageTiles *tiles) : t(tiles) {}
    ~Tiles() { vekDestroyImageTiles(&t); }
    vekImageTiles *operator->() const { return t; }
};

// Per tile of one axis (the x axis of a 1-row tiling): its begin and end.
std::vector<std::vector<int>> xRanges(const vekImageTiles *t) {
    std::vector<std::vector<int>> r;
    for (int i = 0; i < t->ntiles; i++) r.push_back({t->tile_coords[i].begin.x, t->tile_coords[i].end.x});
    return r;
}

// Collects the elements in list order and then destroys the set. The caller's pointer is dead
// afterwards, so pass a fresh result that nobody else holds.
std::vector<int> setOf(vekSet *S) {
    std::vector<int> v;
    for (vekSet *s = S; s != nullptr; s = s->next) v.push_back(s->elem);
    vekDestroySet(&S);
    return v;
}

} // namespace

TEST(Roi, FileMatchesTheDocumentedLayoutAndRoundTrips) {
    RoiArr arr(vekCreateRoiArray(2));
    arr.a->val[0] = vekCreateRoi(2);
    arr.a->val[0]->val[0] = vekVoxel{1, 2, 0, 0};
    arr.a->val[0]->val[1] = vekVoxel{4, 5, 0, 0};
    arr.a->val[0]->label = 3;
    arr.a->val[1] = vekCreateRoi(1);  // never labelled: written with -1
    arr.a->val[1]->val[0] = vekVoxel{-7, 8, 9, 0};
    TempPath path(".txt");
    vekWriteRoiArray(arr.a, "%s", path.c_str());
    // After the keyword come the number of ROIs and then, per ROI, its voxel count and "x y z
    // label" for each voxel, with a space after every number. The label belongs to the ROI but is
    // repeated for each voxel.
    EXPECT_EQ(readText(path.c_str()), "ROI_ARRAY\n2\n2\n1 2 0 3 4 5 0 3 \n1\n-7 8 9 -1 \n");
    RoiArr back(vekReadRoiArray("%s", path.c_str()));
    ASSERT_EQ(back.a->n, 2);
    EXPECT_EQ(back.a->val[0]->n, 2);
    EXPECT_EQ(voxelOf(back.a->val[0]->val[1]), std::vector<int>({4, 5, 0}));
    EXPECT_EQ(back.a->val[0]->label, 3);
    EXPECT_EQ(voxelOf(back.a->val[1]->val[0]), std::vector<int>({-7, 8, 9}));
    EXPECT_EQ(back.a->val[1]->label, -1);
    RoiArr copy(vekCopyRoiArray(back.a));
    EXPECT_EQ(copy.a->val[0]->label, 3);
    // The copy must have its own voxel storage, because both arrays are destroyed separately.
    EXPECT_NE(copy.a->val[0]->val, back.a->val[0]->val);

    // The example of one ROI, byte for byte.
    RoiArr one(vekCreateRoiArray(1));
    one.a->val[0] = vekCreateRoi(2);
    one.a->val[0]->val[0] = vekVoxel{1, 2, 0, 0};
    one.a->val[0]->val[1] = vekVoxel{4, 5, 0, 0};
    one.a->val[0]->label = 3;
    vekWriteRoiArray(one.a, "%s", path.c_str());
    EXPECT_EQ(readText(path.c_str()), "ROI_ARRAY\n1\n2\n1 2 0 3 4 5 0 3 \n");
    // A new array starts with NULL entries. Writing it is refused at the first one, index 0.
    RoiArr holes(vekCreateRoiArray(2));
    EXPECT_EQ(fatalOf([&] { vekWriteRoiArray(holes.a, "%s", path.c_str()); }), "vekWriteRoiArray: ROI 0 of the array is NULL");
    EXPECT_EQ(fatalOf([&] { vekWriteRoiArray(one.a, "%s", "/nonexistent/dir/x"); }),
              "vekWriteRoiArray: Cannot open file /nonexistent/dir/x: No such file or directory");
}

TEST(Roi, ReaderRefusesMalformedFiles) {
    TempPath path(".txt");
    const std::string r = "vekReadRoiArray: ";
    // The cases cover a wrong or absent keyword, counts that promise more than the file holds, a
    // token that is not a number and a count too large for an int. The zero counts parse correctly
    // and are refused by the creation functions, hence their different prefixes.
    const struct {
        const char *text;
        std::string error;
    } cases[] = {
        {"ROI_ARRAYS\n1\n1\n0 0 0 1 \n", r + "Input file must be a ROI array"},
        {"", r + "Input file must be a ROI array"},
        {"ROI_ARRAY\n", r + "Reading error"},
        {"ROI_ARRAY\n2\n1\n0 0 0 1 \n", r + "Reading error"},
        {"ROI_ARRAY\n1\n2\n0 0 0 1 \n", r + "Reading error"},
        {"ROI_ARRAY\n1\n1\n0 0 x 1 \n", r + "Reading error"},
        {"ROI_ARRAY\n1\n999999999999\n0 0 0 1 \n", r + "Reading error"},
        {"ROI_ARRAY\n0\n", "vekCreateRoiArray: The number of ROIs in the array must be >= 0 (n=0)"},
        {"ROI_ARRAY\n1\n0\n", "vekCreateRoi: The number of voxels in the ROI must be >= 0 (n=0)"},
    };
    for (const auto &c : cases) {
        writeText(path.c_str(), c.text);
        EXPECT_EQ(fatalOf([&] { vekReadRoiArray("%s", path.c_str()); }), c.error) << c.text;
    }
    // Line breaks carry no meaning to the reader: it takes one ROI of one voxel (5, 6, 7) with
    // label 2 and stops there.
    writeText(path.c_str(), "ROI_ARRAY 1 1 5 6 7 2 trailing text is ignored");
    RoiArr ok(vekReadRoiArray("%s", path.c_str()));
    EXPECT_EQ(voxelOf(ok.a->val[0]->val[0]), std::vector<int>({5, 6, 7}));
    EXPECT_EQ(fatalOf([] { vekReadRoiArray("%s", "/nonexistent/roi.txt"); }),
              "vekReadRoiArray: Cannot open file /nonexistent/roi.txt");
}

TEST(Roi, RegionsFromBoxesAndSuperpixelsAndTheirMasks) {
    RoiArr arr(vekCreateRoiArray(3));
    // Entries that are still NULL are skipped, and -1 means that no ROI was found.
    EXPECT_EQ(vekBiggestRoiInArray(arr.a), -1);
    arr.a->val[1] = vekCreateRoi(5);
    arr.a->val[2] = vekCreateRoi(5);
    // Both ROIs have 5 voxels, and a tie goes to the lower index.
    EXPECT_EQ(vekBiggestRoiInArray(arr.a), 1);

    // With inclusive corners, x from 1 to 2, y from 0 to 1 and z = 2 give 2 x 2 x 1 = 4 voxels.
    vekRoi *box = vekRoiFromBoundingBox(vekBoundingBox{{1, 0, 2, 0}, {2, 1, 2, 0}});
    ASSERT_EQ(box->n, 4);
    EXPECT_EQ(voxelOf(box->val[0]), std::vector<int>({1, 0, 2}));
    EXPECT_EQ(voxelOf(box->val[1]), std::vector<int>({2, 0, 2}));
    EXPECT_EQ(voxelOf(box->val[2]), std::vector<int>({1, 1, 2}));
    EXPECT_EQ(box->label, -1);
    vekDestroyRoi(&box);
    EXPECT_EQ(box, nullptr);

    // Label 4 sits at (0,0), (2,0) and (1,1). They are collected in raster order, so (1,1) is the
    // third voxel.
    Img labels(imageOf(3, 2, 1, {4, 0, 4, 1, 4, 1}));
    vekRoi *sp = vekRoiFromSuperpixel(labels.get(), 4);
    ASSERT_EQ(sp->n, 3);
    EXPECT_EQ(voxelOf(sp->val[2]), std::vector<int>({1, 1, 0}));
    Img mask(vekMaskFromRoi(sp, vekImageDomain{3, 2, 1, 0}));
    EXPECT_EQ(valuesOf(mask.get()), std::vector<int>({1, 0, 1, 0, 1, 0}));
    // The mean (1, 0.33) rounds to (1, 0), not a ROI voxel: the first of the three at distance 1.
    EXPECT_EQ(voxelOf(vekRoiCenterVoxel(labels.get(), sp)), std::vector<int>({0, 0, 0}));
    // No voxel has label 9. The count of 0 is passed on to vekCreateRoi, so the error carries that
    // function's name.
    EXPECT_EQ(fatalOf([&] { vekRoiFromSuperpixel(labels.get(), 9); }),
              "vekCreateRoi: The number of voxels in the ROI must be >= 0 (n=0)");
    // A voxel read from a file need not lie in the domain: the mask refuses it.
    sp->val[1] = vekVoxel{3, 0, 0, 0};
    EXPECT_EQ(fatalOf([&] { vekMaskFromRoi(sp, vekImageDomain{3, 2, 1, 0}); }),
              "vekMaskFromRoi: ROI voxel (3, 0, 0) lies outside the image domain (3, 2, 1)");
    vekDestroyRoi(&sp);
}

TEST(Roi, ExtractsTheRegionWithoutItsBackground) {
    Img img(imageOf(4, 3, 1, {1, 2, 3, 4, 5, 0, 7, 8, 9, 10, 11, 12}));
    img->dx = 2.0f;
    vekRoi *roi = vekCreateRoi(4);
    roi->val[0] = vekVoxel{1, 1, 0, 0};  // value 0: does not widen the box
    roi->val[1] = vekVoxel{2, 1, 0, 0};
    roi->val[2] = vekVoxel{3, 2, 0, 0};
    roi->val[3] = vekVoxel{0, 0, 0, 0};
    // The nonzero ROI voxels run from (0,0) to (3,2), so the box is the full image. Voxels inside
    // the box but outside the ROI become 0, such as the 2 at (1,0).
    Img cut(vekExtractRoiNoBkgd(img.get(), roi));
    EXPECT_EQ(sizesOf(cut.get()), std::vector<int>({4, 3, 1}));
    EXPECT_EQ(valuesOf(cut.get()), std::vector<int>({1, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 12}));
    EXPECT_EQ(cut->dx, 2.0f);
    // This is the case that shows the zero voxel being ignored: counting (1,1) would start the box
    // at x = 1 and make it 3 wide instead of 2.
    roi->n = 3;  // without (0, 0): the box starts at (2, 1)
    vekSetCbCr(img.get(), 9);
    Img ccut(vekExtractRoiNoBkgd(img.get(), roi));
    EXPECT_EQ(valuesOf(ccut.get()), std::vector<int>({7, 0, 0, 12}));
    // The two ROI voxels keep their chroma of 9, and the rest get 128, the neutral value, so the
    // filled background has no colour.
    EXPECT_EQ(planeOf(ccut->Cb, 4), std::vector<int>({9, 128, 128, 9}));
    // Restores the count the ROI was created with before it is destroyed.
    roi->n = 4;
    vekDestroyRoi(&roi);
}

TEST(Roi, EqualDivisionAndStridingOfAnAxis) {
    const vekBoundingBox row{{0, 0, 0, 0}, {9, 0, 0, 0}};
    // The tile length is rounded up, and the last tile takes what is left. For 10 voxels, k = 4
    // gives length 3 and tiles of 3, 3, 3 and 1, while k = 6 gives length 2 and just 5 tiles.
    const struct {
        int k;
        std::vector<std::vector<int>> ranges;
    } equal[] = {
        {4, {{0, 2}, {3, 5}, {6, 8}, {9, 9}}},
        {6, {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {8, 9}}},
        {20, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}, {9, 9}}},
        {1, {{0, 9}}},
    };
    for (const auto &c : equal) {
        Tiles t(vekBoundingBoxImageTilesByEquallyDividingAxes(c.k, 1, 1, row));
        EXPECT_EQ(xRanges(t.t), c.ranges) << c.k;
        // The tiling stores the number of tiles actually made, which can be lower than requested.
        // Loops over tiles must use this number.
        EXPECT_EQ(t->ntiles_x, static_cast<int>(c.ranges.size()));
        EXPECT_EQ(t->ntiles, t->ntiles_x);
    }
    // Tiles of 4 voxels start at 0, 3, 6 and 9, so neighbours share one voxel, and the last is cut
    // off at the end of the box.
    Tiles strided(vekBoundingBoxImageTilesByStriding(4, 1, 1, 3, 1, 1, row));
    EXPECT_EQ(xRanges(strided.t), (std::vector<std::vector<int>>{{0, 3}, {3, 6}, {6, 9}, {9, 9}}));
    EXPECT_EQ(vekGetIndexFromFirstTileIntersectingVoxel(strided.t, vekVoxel{3, 0, 0, 0}), 0);
    // Voxel 6 ends tile 1 and begins tile 2. The set lists the later tile first, so this
    // comparison depends on the order of the list.
    EXPECT_EQ(setOf(vekGetIndicesFromAllTilesIntersectingVoxel(strided.t, vekVoxel{6, 0, 0, 0})),
              std::vector<int>({2, 1}));
    EXPECT_EQ(vekGetIndexFromFirstTileIntersectingVoxel(strided.t, vekVoxel{10, 0, 0, 0}), -1);
    EXPECT_EQ(vekGetIndicesFromAllTilesIntersectingVoxel(strided.t, vekVoxel{0, 1, 0, 0}), nullptr);
    // With tiles of 1 voxel every 3, voxel 1 is inside the box but in no tile, which also gives
    // -1.
    Tiles gaps(vekBoundingBoxImageTilesByStriding(1, 1, 1, 3, 1, 1, row));
    EXPECT_EQ(vekGetIndexFromFirstTileIntersectingVoxel(gaps.t, vekVoxel{1, 0, 0, 0}), -1);

    const std::string eq = "vekBoundingBoxImageTilesByEquallyDividingAxes: ";
    EXPECT_EQ(fatalOf([&] { vekBoundingBoxImageTilesByEquallyDividingAxes(2, 0, 1, row); }),
              eq + "The number of tiles must be positive and not (2, 0, 1) !");
    EXPECT_EQ(fatalOf([] { vekBoundingBoxImageTilesByEquallyDividingAxes(2, 1, 1, vekBoundingBox{{3, 0, 0, 0}, {2, 0, 0, 0}}); }),
              eq + "The bounding box (3, 0, 0)-(2, 0, 0) holds no voxel to divide into tiles");
    // Flat in z: the z stride is taken as 1 and shown so.
    EXPECT_EQ(fatalOf([&] { vekBoundingBoxImageTilesByStriding(2, 2, 2, 0, 1, 0, row); }),
              "vekBoundingBoxImageTilesByStriding: The stride used for computing image tiles must be positive, and not "
              "(0, 1, 1) as provided!");
    // Here z spans 4 voxels, so a z stride of 0 is not replaced and must be refused.
    const vekBoundingBox cube{{0, 0, 0, 0}, {3, 3, 3, 0}};
    EXPECT_EQ(fatalOf([&] { vekBoundingBoxImageTilesByStriding(2, 2, 2, 1, 1, 0, cube); }),
              "vekBoundingBoxImageTilesByStriding: The stride used for computing image tiles must be positive, and not "
              "(1, 1, 0) as provided!");
}

TEST(Roi, TilesOfABoxAreListedXFirstAndRelativeToTheBox) {
    const vekBoundingBox bb{{2, 1, 1, 0}, {7, 3, 2, 0}};  // 6 x 3 x 2
    // The lengths are 3, 2 and 1, so y is divided into 2 + 1 voxels. Tile (i, j, k) has index i +
    // 2 * (j + 2 * k), which makes tile 7 the one at (1, 1, 1).
    Tiles t(vekBoundingBoxImageTilesByEquallyDividingAxes(2, 2, 2, bb));
    ASSERT_EQ(t->ntiles, 8);
    EXPECT_EQ(boxOf(t->tile_coords[0]), std::vector<int>({0, 0, 0, 2, 1, 0}));
    EXPECT_EQ(boxOf(t->tile_coords[1]), std::vector<int>({3, 0, 0, 5, 1, 0}));
    EXPECT_EQ(boxOf(t->tile_coords[2]), std::vector<int>({0, 2, 0, 2, 2, 0}));
    EXPECT_EQ(boxOf(t->tile_coords[7]), std::vector<int>({3, 2, 1, 5, 2, 1}));
    // Adding the box's beginning (2, 1, 1) to the stored (3, 2, 1)-(5, 2, 1) gives (5, 3, 2)-(7,
    // 3, 2).
    EXPECT_EQ(boxOf(vekGetTileInOriginalImageCoordinates(t.t, 7)), std::vector<int>({5, 3, 2, 7, 3, 2}));
    // The queried voxel is in image coordinates, not relative to the box: (5, 3, 2) is the first
    // voxel of tile 7, and x = 1 in the next check falls before the box.
    EXPECT_EQ(vekGetIndexFromFirstTileIntersectingVoxel(t.t, vekVoxel{5, 3, 2, 0}), 7);
    EXPECT_EQ(vekGetIndexFromFirstTileIntersectingVoxel(t.t, vekVoxel{1, 1, 1, 0}), -1);
    EXPECT_EQ(fatalOf([&] { vekGetTileInOriginalImageCoordinates(t.t, 8); }),
              "vekGetTileInOriginalImageCoordinates: Invalid tile index 8: the tiling has 8 tiles");
    Tiles copy(vekCopyImageTiles(t.t));
    EXPECT_EQ(boxOf(copy->tile_coords[7]), boxOf(t->tile_coords[7]));
    EXPECT_NE(copy->tile_coords, t->tile_coords);
    EXPECT_EQ(fatalOf([] { vekCopyImageTiles(nullptr); }), "vekCopyImageTiles: Image Tiles is NULL");

    int nx = 0, ny = 0, nz = 0;
    vekNumberOfEquallyDimensionedTilesWithGivenMaximumSize(100, 50, 1, 100 * 50, &nx, &ny, &nz);
    EXPECT_EQ(std::vector<int>({nx, ny, nz}), std::vector<int>({1, 1, 1}));
    vekNumberOfEquallyDimensionedTilesWithGivenMaximumSize(64, 64, 64, 64 * 64 * 64 / 8, &nx, &ny, &nz);
    EXPECT_EQ(std::vector<int>({nx, ny, nz}), std::vector<int>({2, 2, 2}));
    // The limit is 1111 voxels. Dividing by 3 leaves tiles of up to 34 x 34 = 1156, while dividing
    // by 4 gives 25 x 25 = 625. The flat z axis stays at one tile.
    vekNumberOfEquallyDimensionedTilesWithGivenMaximumSize(100, 100, 1, 100 * 100 / 9, &nx, &ny, &nz);
    EXPECT_EQ(std::vector<int>({nx, ny, nz}), std::vector<int>({4, 4, 1}));  // 1111 voxels: 3 x 3 would not do
    vekNumberOfEquallyDimensionedTilesWithGivenMaximumSize(64, 64, 64, 1, &nx, &ny, &nz);
    EXPECT_EQ(std::vector<int>({nx, ny, nz}), std::vector<int>({64, 64, 64}));
    EXPECT_EQ(fatalOf([&] { vekNumberOfEquallyDimensionedTilesWithGivenMaximumSize(8, 8, 1, 0, &nx, &ny, &nz); }),
              "vekNumberOfEquallyDimensionedTilesWithGivenMaximumSize: The maximum tile size must be at least 1 "
              "voxel, not 0");
}

TEST(Roi, TilingFileRoundTrips) {
    Img img(vekCreateImage(10, 7, 1));
    // x starts at 0, 3, 6 and 9, and y at 0 and 4. The z axis is one voxel deep, so the stride of
    // 0 is accepted and the tile depth of 9 is cut to 1.
    Tiles t(vekImageTilesByStriding(img.get(), 4, 5, 9, 3, 4, 0));
    ASSERT_EQ(std::vector<int>({t->ntiles_x, t->ntiles_y, t->ntiles_z}), std::vector<int>({4, 2, 1}));
    TempPath path(".json");
    vekWriteImageTiles(t.t, "%s", path.c_str());
    const std::string text = readText(path.c_str());
    const std::string head = "{\n\t\"ntiles_x\": 4,\n\t\"ntiles_y\": 2,\n\t\"ntiles_z\": 1,\n\t\"bb_begin_x\": 0,\n\t\"bb_begin_y\": "
                             "0,\n\t\"bb_begin_z\": 0,\n\t\"bb_end_x\": 9,\n\t\"bb_end_y\": 6,\n\t\"bb_end_z\": 0,\n\t";
    EXPECT_EQ(text.substr(0, head.size()), head);
    // Each tile is six integers, its begin and then its end: the first is (0,0,0)-(3,4,0) and the
    // second (3,0,0)-(6,4,0).
    EXPECT_NE(text.find(",\n\t\"bb_end_z\": 0,\n\t\"tile_coords\": [0, 0, 0, 3, 4, 0, 3, 0, 0, 6, 4, 0, "), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 5), "0]\n}\n");
    Tiles back(vekReadImageTiles("%s", path.c_str()));
    ASSERT_NE(back.t, nullptr);
    EXPECT_EQ(back->ntiles, 8);
    EXPECT_EQ(boxOf(back->bb), std::vector<int>({0, 0, 0, 9, 6, 0}));
    for (int i = 0; i < 8; i++) EXPECT_EQ(boxOf(back->tile_coords[i]), boxOf(t->tile_coords[i])) << i;

    // A missing tiling file gives NULL, unlike a missing ROI file, which is fatal, so callers have
    // to test the result.
    EXPECT_EQ(vekReadImageTiles("%s", "/nonexistent/tiles.json"), nullptr);
    // Cuts the array after the first tile: 6 integers remain where 8 tiles need 48, and the JSON
    // itself is still well formed.
    const std::string shortened = text.substr(0, text.find("3, 4, 0, 3")) + "3, 4, 0]\n}\n";
    writeText(path.c_str(), shortened);
    EXPECT_EQ(fatalOf([&] { vekReadImageTiles("%s", path.c_str()); }),
              "vekReadImageTiles: The tile_coords array holds 6 integers, fewer than the 6 per tile of 8 tiles");
    writeText(path.c_str(), "{\"ntiles_x\": 1}");
    EXPECT_NE(fatalOf([&] { vekReadImageTiles("%s", path.c_str()); }), "");
    // A file that does not parse is refused as the JSON documents refuse it, with its cause.
    writeText(path.c_str(), std::string("{\"ntiles\0_x\": 1}", 16));
    EXPECT_EQ(fatalOf([&] { vekReadImageTiles("%s", path.c_str()); }),
              "vekReadImageTiles: JSON Error before: []\nNUL byte inside a JSON string");
}

TEST(Roi, SplitThenRecomposeIsTheIdentity) {
    for (const auto &sizes : std::vector<std::vector<int>>{{13, 7, 1}, {6, 5, 4}}) {
        Img img(vekCreateImage(sizes[0], sizes[1], sizes[2]));
        // 101 is prime, so values do not repeat within 101 consecutive voxels, and a tile put in
        // the wrong place changes the result.
        for (int p = 0; p < img->n; p++) img->val[p] = (p * 37) % 101;
        // The recomposition receives only the parts and the tiling, so this voxel size has to
        // travel with them.
        img->dy = 0.5f;
        vekImageTiles *tiles = nullptr;
        vekImage **parts = vekSplitImageIntoTilesByEquallyDividingAxes(img.get(), 3, 2, 2, &tiles);
        Img whole(vekRecomposeImageFromTiles(parts, tiles));
        EXPECT_EQ(sizesOf(whole.get()), sizes);
        EXPECT_EQ(valuesOf(whole.get()), valuesOf(img.get()));
        EXPECT_EQ(whole->dy, 0.5f);
        // The caller owns the images and the array that holds them: destroy each image first, then
        // free the array. The tiling must outlive this loop, which takes its count from it.
        for (int i = 0; i < tiles->ntiles; i++) vekDestroyImage(&parts[i]);
        std::free(parts);
        // The tiling held by the out-parameter is replaced.
        parts = vekSplitImageIntoTilesByStriding(img.get(), 4, 4, 4, 4, 4, 4, &tiles);
        Img again(vekRecomposeImageFromTiles(parts, tiles));
        EXPECT_EQ(valuesOf(again.get()), valuesOf(img.get()));
        for (int i = 0; i < tiles->ntiles; i++) vekDestroyImage(&parts[i]);
        std::free(parts);
        Img smaller(vekCreateImage(2, 2, 1));
        EXPECT_NE(fatalOf([&] { vekExtractTile(smaller.get(), tiles, tiles->ntiles - 1); }).find(
                      "vekExtractTile: The image tile structure does not refer to the image from which tile"),
                  std::string::npos);
        vekDestroyImageTiles(&tiles);
    }
    Img img(vekCreateImage(4, 4, 1));
    EXPECT_EQ(fatalOf([&] { vekSplitImageIntoTilesByStriding(img.get(), 2, 2, 1, 2, 2, 1, nullptr); }),
              "vekSplitImageIntoTilesByStriding: Pointer <tiles> may not be NULL since it returns the data structure\n"
              "with the actual number of computed tiles!");
    Img padded(vekAddPadding(img.get(), 1, 2, 3, 5));
    // Padding is added on both sides: 4 + 2 x 1 = 6 and 4 + 2 x 2 = 8. The image is flat, so the z
    // padding of 3 is not applied.
    EXPECT_EQ(sizesOf(padded.get()), std::vector<int>({6, 8, 1}));
    // The temporary Img lives until the end of the full expression, so its pointer is still valid
    // while valuesOf reads it.
    EXPECT_EQ(valuesOf(Img(vekRemPadding(padded.get(), 1, 2, 3)).get()), valuesOf(img.get()));
}

} // namespace rois
