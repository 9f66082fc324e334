/*
 * Checks how seeds and voxel sets are made from images and turned back into them, written to and
 * read from text files, stripped of removal markers, and how regional extrema are marked. The
 * tests build small images, call the library and compare the result with literal values or with a
 * plain reference computed here. Order is part of many checks: sets and labeled sets grow at the
 * head, so a scan in ascending voxel order yields a descending set, and seeds written to a file
 * come back reversed. Results that are owned lists go through helpers such as takeEntries, which
 * copy the nodes out and free them. Bad input is checked by comparing the text that fatalOf
 * returns, and the file tests work inside a ScratchDir.
 */
#include <algorithm>
#include <climits>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/file_helpers.hpp"
#include "forest_helpers.hpp"
#include "vekSeeds.h"
#include "vek_test.hpp"

namespace seed_files {

using namespace vek::test;

namespace {

// The library's destroy functions take the address of the pointer. The parameter is a by-value
// copy, so its address can be passed here while unique_ptr keeps its own bookkeeping.
struct ListDel {
    void operator()(vekList *L) const { vekDestroyList(&L); }
};
using List = std::unique_ptr<vekList, ListDel>;

// Only reads the list from head to tail; the caller keeps ownership, unlike with takeEntries.
std::vector<int> listOf(const vekList *L) {
    std::vector<int> out;
    for (const vekListNode *n = L->head; n != nullptr; n = n->next) out.push_back(n->elem);
    return out;
}

// One seed copied out of its list node, so that it outlives the list. The field order is element,
// label, marker, handicap, whereas the seed files put the marker before the label; keep this in
// mind when comparing a literal with a file's text.
struct Entry {
    int elem, label, marker, handicap;
    bool operator==(const Entry &o) const {
        return std::tie(elem, label, marker, handicap) == std::tie(o.elem, o.label, o.marker, o.handicap);
    }
};
// Lets the test framework print a readable seed when a comparison fails. It has to stay in the
// same namespace as Entry to be found by argument-dependent lookup.
std::ostream &operator<<(std::ostream &os, const Entry &e) {
    return os << "(" << e.elem << " " << e.label << " " << e.marker << " " << e.handicap << ")";
}

// Takes ownership of S: the list is freed when owned goes out of scope, after the values have been
// copied, so the caller must not use the pointer again. The loop may advance S because owned holds
// the original head. A null list gives an empty vector.
std::vector<Entry> takeEntries(vekLabeledSet *S) {
    LSet owned(S);
    std::vector<Entry> out;
    for (; S != nullptr; S = S->next) out.push_back({S->elem, S->label, S->marker, S->handicap});
    return out;
}

// Reference for the frame of a planar image: each frame voxel once, in ascending index order, even
// where two sides meet. Library results in another order must be sorted before they are compared
// with it.
std::vector<int> framePlanar(int xs, int ys) {
    std::vector<int> out;
    for (int y = 0; y < ys; y++) {
        for (int x = 0; x < xs; x++) {
            if (x == 0 || y == 0 || x == xs - 1 || y == ys - 1) out.push_back(x + xs * y);
        }
    }
    return out;
}

} // namespace

// ---- Borders ----

TEST(ImageBorderSet, PlanarFrameInInsertionOrderReversed) {
    Image img = ownedImageOf(3, 3, 1, std::vector<int>(9, 0));
    // Inserted: column x = 0, column x = 2, then (1, 0) and (1, 2); the set starts with the last.
    EXPECT_EQ(takeSet(vekImageBorderSet(img.get())), std::vector<int>({7, 1, 8, 5, 2, 6, 3, 0}));
    // The labeled variant must visit the voxels in the same order as the plain set, and gives each
    // of them label 0, marker -1 and handicap 0.
    const std::vector<Entry> labeled = takeEntries(vekImageBorderLabeledSet(img.get()));
    const std::vector<int> order = {7, 1, 8, 5, 2, 6, 3, 0};
    ASSERT_EQ(labeled.size(), order.size());
    for (std::size_t i = 0; i < order.size(); i++) EXPECT_EQ(labeled[i], (Entry{order[i], 0, -1, 0}));

    // A one-voxel-wide image lists every voxel twice.
    Image column = ownedImageOf(1, 4, 1, std::vector<int>(4, 0));
    // With xsize 1 the columns x = 0 and x = xsize - 1 are the same, so 0, 1, 2, 3 is inserted
    // twice and no voxel remains for the two rows. Callers that need unique voxels must allow for
    // this.
    EXPECT_EQ(takeSet(vekImageBorderSet(column.get())), std::vector<int>({3, 2, 1, 0, 3, 2, 1, 0}));
    Image wide = ownedImageOf(6, 4, 1, std::vector<int>(24, 0));
    // Sorting removes the dependence on insertion order but keeps repeats, so equality with
    // framePlanar also shows that an image wider than one voxel lists its corners once.
    std::vector<int> frame = takeSet(vekImageBorderSet(wide.get()));
    std::sort(frame.begin(), frame.end());
    EXPECT_EQ(frame, framePlanar(6, 4));
    Image empty(vekCreateImage(0, 3, 1));
    EXPECT_EQ(vekImageBorderSet(empty.get()), nullptr);
}

TEST(ImageBorderSet, VolumeFacesOnceEachUnlessOneVoxelThick) {
    // The counts are entries, not distinct voxels. 3x3x3 leaves out only its centre, 27 - 1 = 26;
    // 4x3x5 leaves out an interior of 2 * 1 * 3 voxels, 60 - 6 = 54; in 4x4x2 every voxel lies on
    // a z face, so all 32 count. 1x3x3 has just 9 voxels, so 3 of its 12 entries are repeats.
    const struct {
        int xs, ys, zs;
        std::size_t count;
    } rows[] = {{3, 3, 3, 26}, {4, 3, 5, 4 * 3 * 5 - 2 * 1 * 3}, {4, 4, 2, 32}, {1, 3, 3, 12}};
    for (const auto &row : rows) {
        Image img(vekCreateImage(row.xs, row.ys, row.zs));
        const std::vector<int> border = takeSet(vekImageBorderSet(img.get()));
        EXPECT_EQ(border.size(), row.count) << row.xs << "x" << row.ys << "x" << row.zs;
        std::set<int> expected;
        for (int p = 0; p < img->n; p++) {
            const vekVoxel u = vekGetVoxelCoord(img.get(), p);
            if (u.x == 0 || u.y == 0 || u.z == 0 || u.x == row.xs - 1 || u.y == row.ys - 1 || u.z == row.zs - 1) {
                expected.insert(p);
            }
        }
        // Comparing as sets hides repeats, which is why the count is checked separately above:
        // together they show that no border voxel is missing and no inner one is added.
        EXPECT_EQ(std::set<int>(border.begin(), border.end()), expected);
    }
    // The last face inserted is y = ysize-1 of the inner slices, ending at (xsize-2, ysize-1, zsize-2).
    Image img(vekCreateImage(4, 3, 5));
    vekSet *S = vekImageBorderSet(img.get());
    // For 4x3x5 this is (2, 2, 3), that is 2 + 2 * 4 + 3 * 12 = 46. The head of the set is the
    // voxel inserted last, so this pins the order of the faces without listing all 54 entries.
    EXPECT_EQ(S->elem, 2 + img->tby[2] + img->tbz[3]);
    vekDestroySet(&S);
}

TEST(ObjectBorders, BorderVoxelsOfObjects) {
    std::vector<int> dot(25, 0);
    dot[12] = 4;
    Image single = ownedImageOf(5, 5, 1, dot);
    // Voxel 12 is (2, 2), the centre. A single-voxel object is its own border, since all its
    // neighbours are background. With a null adjacency the planar default is the 4-neighbourhood,
    // as the four background voxels expected below show.
    EXPECT_EQ(takeSet(vekObjectBorderSet(single.get(), nullptr)), std::vector<int>({12}));
    // Only the voxels that touch the object count as background border, not the frame.
    std::vector<int> bg = takeSet(vekBackgroundBorderSet(single.get(), nullptr));
    EXPECT_EQ(bg, std::vector<int>({17, 13, 11, 7}));

    // An object filling the image: its border is the frame, and nothing without the frame.
    Image full = ownedImageOf(5, 4, 1, std::vector<int>(20, 1));
    std::vector<int> frame = takeSet(vekObjectBorderSet(full.get(), nullptr));
    std::sort(frame.begin(), frame.end());
    EXPECT_EQ(frame, framePlanar(5, 4));
    // The last argument decides whether the image frame counts as border. Without it a voxel needs
    // a neighbour of another value, and an image filled with one label has none, so the result is
    // all zeros.
    Image none(vekObjectBorders(full.get(), nullptr, true, false));
    EXPECT_EQ(valuesOf(none.get()), std::vector<int>(20, 0));
    EXPECT_EQ(takeSet(vekBackgroundBorderSet(full.get(), nullptr)), std::vector<int>());

    // Starts at a value no count can take, so a call that left it unset would show. The expected
    // 14 is the 5x4 image less its 3x2 interior, 20 - 6.
    int count = -1;
    Adj A = adjacency(true);
    vekBMap *bits = vekObjectBorderBitMap(full.get(), A.get(), &count);
    EXPECT_EQ(count, 14);
    std::vector<int> fromBits;
    // The bits are read in ascending index order, so this list can be compared with framePlanar
    // without sorting.
    for (int p = 0; p < 20; p++) {
        if (vekBMapValue(bits, p)) fromBits.push_back(p);
    }
    EXPECT_EQ(fromBits, framePlanar(5, 4));
    vekDestroyBMap(&bits);
}

TEST(ObjectBorders, TouchingObjectsKeepTheirLabels) {
    // 6x4: label 2 on x < 3, label 3 on x >= 3.
    std::vector<int> label;
    for (int y = 0; y < 4; y++) {
        for (int x = 0; x < 6; x++) label.push_back(x < 3 ? 2 : 3);
    }
    Image img = ownedImageOf(6, 4, 1, label);
    // A voxel size other than the default shows whether the result copies it from the input; it is
    // checked below for the labelled and the binary images.
    img->dy = 3.0f;
    Image withFrame(vekObjectBorders(img.get(), nullptr, true, true));
    EXPECT_EQ(valuesOf(withFrame.get()), std::vector<int>({2, 2, 2, 3, 3, 3,  //
                                                           2, 0, 2, 3, 0, 3,  //
                                                           2, 0, 2, 3, 0, 3,  //
                                                           2, 2, 2, 3, 3, 3}));
    EXPECT_EQ(withFrame->dy, 3.0f);
    // Without the frame only the columns x = 2 and x = 3 remain. The two labels touch with no
    // background between them, so a neighbour with a different nonzero label must count as a
    // border just as background does.
    Image inner(vekObjectBorders(img.get(), nullptr, true, false));
    EXPECT_EQ(valuesOf(inner.get()), std::vector<int>({0, 0, 2, 3, 0, 0,  //
                                                       0, 0, 2, 3, 0, 0,  //
                                                       0, 0, 2, 3, 0, 0,  //
                                                       0, 0, 2, 3, 0, 0}));
    Adj A = adjacency(true);
    const std::vector<Entry> multi = takeEntries(vekMultiObjectBorderLabeledSet(img.get(), A.get()));
    std::vector<Entry> expected;
    // Counts down because the set is filled in ascending order at its head. The expected seeds
    // come from withFrame, so the multi-object set has to include the frame voxels and carry the
    // object's label, with marker -1 and handicap 0.
    for (int p = 23; p >= 0; p--) {
        if (withFrame->val[p] != 0) expected.push_back({p, withFrame->val[p], -1, 0});
    }
    EXPECT_EQ(multi, expected);
    // Without their labels the same voxels hold 1, in an image of the same domain and voxel sizes.
    for (const bool frame : {true, false}) {
        Image binary(vekObjectBorders(img.get(), nullptr, false, frame));
        const std::vector<int> labelled = valuesOf(frame ? withFrame.get() : inner.get());
        std::vector<int> ones;
        for (int v : labelled) ones.push_back(v != 0 ? 1 : 0);
        EXPECT_EQ(valuesOf(binary.get()), ones) << "frame " << frame;
        EXPECT_EQ(binary->dy, 3.0f);
    }
}

// ---- Conversions ----

TEST(Conversions, MasksToSetsListsAndArrays) {
    Image mask = ownedImageOf(3, 2, 1, {0, 5, -1, 0, 0, 2});
    vekSet *S = nullptr;
    // An element already in the set shows that the mask is added to it rather than replacing it:
    // 99 ends up last, behind 5, 2 and 1. Voxel 2 holds -1 and is taken as well, so here any
    // nonzero value belongs to the mask.
    vekInsertSet(&S, 99);
    vekMaskImageToSet(mask.get(), &S);
    EXPECT_EQ(takeSet(S), std::vector<int>({5, 2, 1, 99}));
    vekSet *T = nullptr;
    EXPECT_EQ(fatalOf([&] { vekMaskImageToSet(nullptr, &T); }), "vekMaskImageToSet: Image is NULL");
    EXPECT_EQ(fatalOf([&] { vekMaskImageToSet(mask.get(), nullptr); }), "vekMaskImageToSet: Set is NULL");

    // The list and the array keep ascending voxel order, the reverse of the set above, and also
    // include the voxel with the negative value.
    List L(vekMaskToList(mask.get()));
    EXPECT_EQ(listOf(L.get()), std::vector<int>({1, 2, 5}));
    vekIntArray *arr = vekMaskToIntArray(mask.get());
    EXPECT_EQ(std::vector<int>(arr->val, arr->val + arr->n), std::vector<int>({1, 2, 5}));
    vekDestroyIntArray(&arr);

    // Only positive values are objects.
    EXPECT_EQ(takeSet(vekObjectToSet(mask.get())), std::vector<int>({5, 1}));
    EXPECT_EQ(takeEntries(vekObjectToLabeledSet(mask.get())), (std::vector<Entry>{{5, 2, -1, 0}, {1, 5, -1, 0}}));
    // With true the labels are lowered by one, so region values starting at 1 become labels
    // starting at 0: 2 gives 1 and 5 gives 4. With false they are kept. The voxel holding -1 is no
    // seed either way.
    EXPECT_EQ(takeEntries(vekRegionsToLabeledSet(mask.get(), true)), (std::vector<Entry>{{5, 1, -1, 0}, {1, 4, -1, 0}}));
    EXPECT_EQ(takeEntries(vekRegionsToLabeledSet(mask.get(), false)),
              (std::vector<Entry>{{5, 2, -1, 0}, {1, 5, -1, 0}}));
    Image fours = ownedImageOf(4, 1, 1, {4, 0, 4, 4});
    // The list holds the values of the nonzero voxels, not their indices: voxels 0, 2 and 3 each
    // contribute a 4, and the repeats are kept.
    List values(vekObjectsToList(fours.get()));
    EXPECT_EQ(listOf(values.get()), std::vector<int>({4, 4, 4}));
    Image fuzzy = ownedImageOf(4, 1, 1, {255, 128, 0, 1});
    // Only the two ends of the range become seeds: 255 gives label 1 and 0 gives label 0. The
    // values between, here 128 and 1, are uncertain and give no seed.
    EXPECT_EQ(takeEntries(vekFuzzyModelToLabeledSet(fuzzy.get())), (std::vector<Entry>{{2, 0, -1, 0}, {0, 1, -1, 0}}));
}

TEST(Conversions, SetsListsAndArraysIntoImages) {
    Set S = setOf({3, 1});
    Image m(vekMaskImageFromSet(S.get(), 2, 2, 1));
    EXPECT_EQ(valuesOf(m.get()), std::vector<int>({0, 1, 0, 1}));
    Image img = ownedImageOf(4, 1, 1, {9, 9, 9, 9});
    // Writes 7 at voxels 1 and 3 only; the others keep their 9. The next step writes into the same
    // image, so the later expected values build on this result.
    vekSetToImage(S.get(), img.get(), 7);
    EXPECT_EQ(valuesOf(img.get()), std::vector<int>({9, 7, 9, 7}));
    List L(vekCreateList());
    vekInsertListIntoTail(L.get(), 0);
    vekListToImage(L.get(), img.get(), 5);
    EXPECT_EQ(valuesOf(img.get()), std::vector<int>({5, 7, 9, 7}));

    // Large enough to run in parallel, with repeated indices.
    Image big(vekCreateImage(300, 300, 1));
    vekIntArray *arr = vekCreateIntArray(100000);
    // 7 shares no factor with 50000, so the first 50000 steps reach each index from 0 to 49999
    // exactly once and the next 50000 repeat them. Exactly 50000 voxels must therefore be set, and
    // voxel 50000 is the first left untouched.
    for (long i = 0; i < arr->n; i++) arr->val[i] = static_cast<int>((i * 7) % 50000);
    vekIntArrayToImage(arr, big.get(), 3);
    int count = 0;
    for (int p = 0; p < big->n; p++) count += big->val[p] == 3;
    EXPECT_EQ(count, 50000);
    EXPECT_EQ(big->val[49999], 3);
    EXPECT_EQ(big->val[50000], 0);
    // 300 * 300 = 90000 is the first index past the end, so this tests the upper limit exactly,
    // from an entry in the middle of valid ones.
    arr->val[17] = 90000;
    EXPECT_EQ(fatalOf([&] { vekIntArrayToImage(arr, big.get(), 1); }),
              "vekIntArrayToImage: Invalid element 90000: outside [0, 90000)");
    vekDestroyIntArray(&arr);

    // Holds one valid element beside one that is just past a four-voxel image. Had voxel 0 been
    // written before 4 was rejected, the final comparison of img would no longer find 5 there.
    Set bad = setOf({0, 4});
    LSet badSeeds = seedsOf({{-2, 1}});
    EXPECT_EQ(fatalOf([&] { vekSetToImage(bad.get(), img.get(), 1); }), "vekSetToImage: Invalid element 4: outside [0, 4)");
    EXPECT_EQ(fatalOf([&] { vekMaskImageFromSet(bad.get(), 2, 2, 1); }),
              "vekMaskImageFromSet: Invalid element 4: outside [0, 4)");
    EXPECT_EQ(fatalOf([&] { vekLabeledSetToImage(badSeeds.get(), img.get(), false); }),
              "vekLabeledSetToImage: Invalid element -2: outside [0, 4)");
    EXPECT_EQ(fatalOf([&] { vekWriteSeedsOnImage(img.get(), badSeeds.get()); }),
              "vekWriteSeedsOnImage: Invalid element -2: outside [0, 4)");
    vekInsertListIntoTail(L.get(), 4);
    EXPECT_EQ(fatalOf([&] { vekListToImage(L.get(), img.get(), 1); }), "vekListToImage: Invalid element 4: outside [0, 4)");
    // Nothing was written before the check.
    EXPECT_EQ(valuesOf(img.get()), std::vector<int>({5, 7, 9, 7}));
}

TEST(Conversions, SeedImagesAndLabeledSets) {
    Image img = ownedImageOf(4, 1, 1, {0, 0, 0, 0});
    LSet seeds = seedsOf({{1, 0}, {3, 2}, {1, 5}});
    // With true each label is stored plus one, so a seed of label 0 stays distinct from an empty
    // voxel. Voxel 1 is written twice, first 0 + 1 and then 5 + 1, and ends as 6.
    vekLabeledSetToImage(seeds.get(), img.get(), true);
    EXPECT_EQ(valuesOf(img.get()), std::vector<int>({0, 6, 0, 3}));
    // Stores the labels as they are, so 6 becomes 5 and 3 becomes 2. Voxels without a seed are not
    // cleared.
    vekWriteSeedsOnImage(img.get(), seeds.get());
    EXPECT_EQ(valuesOf(img.get()), std::vector<int>({0, 5, 0, 2}));

    // Where two seeds share a voxel the later one survives; the seed of the last voxel leads.
    Image seedImg(vekSeedImageFromLabeledSet(seeds.get(), img.get()));
    // Voxels without a seed hold -1 here, not 0, which leaves 0 free to be a label. The reader
    // below relies on this when it turns the image back into seeds.
    EXPECT_EQ(valuesOf(seedImg.get()), std::vector<int>({-1, 5, -1, 2}));
    Image marker = ownedImageOf(4, 1, 1, {10, 11, 12, 13});
    Image handicap = ownedImageOf(4, 1, 1, {20, 21, 22, 23});
    // Marker and handicap are looked up at the seed's own voxel: voxel 3 gets 13 and 23, voxel 1
    // gets 11 and 21. The shared voxel 1 comes back as one seed, so the list is shorter than the
    // three seeds it started from.
    EXPECT_EQ(takeEntries(vekLabeledSetFromSeedImageMarkersAndHandicap(seedImg.get(), marker.get(), handicap.get())),
              (std::vector<Entry>{{3, 2, 13, 23}, {1, 5, 11, 21}}));
    // Labels 0 are seeds too.
    LSet withZero = seedsOf({{0, 0}, {2, 7}});
    Image zeroImg(vekSeedImageFromLabeledSet(withZero.get(), img.get()));
    EXPECT_EQ(takeEntries(vekLabeledSetFromSeedImageMarkersAndHandicap(zeroImg.get(), marker.get(), handicap.get())),
              (std::vector<Entry>{{2, 7, 12, 22}, {0, 0, 10, 20}}));

    Image values = ownedImageOf(4, 1, 1, {1, 0, -1, 3});
    // Unlike the reader with markers and handicaps, this one takes only positive values as seeds.
    // With true it subtracts one, undoing the shift of vekLabeledSetToImage: 3 gives label 2 and 1
    // gives label 0.
    EXPECT_EQ(takeEntries(vekLabeledSetFromSeedImage(values.get(), true)),
              (std::vector<Entry>{{3, 2, -1, 0}, {0, 0, -1, 0}}));
    EXPECT_EQ(takeEntries(vekLabeledSetFromSeedImage(values.get(), false)),
              (std::vector<Entry>{{3, 3, -1, 0}, {0, 1, -1, 0}}));
}

// ---- Seed files ----

TEST(SeedFiles, WritersUseTheImageCoordinates) {
    ScratchDir dir;
    Image img(vekCreateImage(3, 2, 1));
    LSet seeds = seedsOf({{4, 7, 1}, {0, 4, 2}});
    // Sets the handicap of the head, voxel 4, only. The two writers then differ visibly on the
    // same seed.
    seeds->handicap = 9;
    // The header is the seed count, xsize and ysize. Voxel 4 of a 3x2 image is (1, 1), and its
    // line is x, y, 0, label, 0: the planar writer drops marker 1 and handicap 9, while
    // vekWriteSeeds below keeps both.
    vekWriteSeeds2D((dir / "planar.txt").c_str(), seeds.get(), img.get());
    EXPECT_EQ(readFile(dir / "planar.txt"), "2 3 2\n1 1 0 7 0\n0 0 0 4 0\n");
    vekWriteSeeds(seeds.get(), img.get(), "%s/%s.txt", dir.path().c_str(), "seeds");
    EXPECT_EQ(readFile(dir / "seeds.txt"), "2 3 2\n1 1 1 7 9\n0 0 2 4 0\n");
    Image vol(vekCreateImage(3, 2, 2));
    // Voxel 10 of 3x2x2 lies in slice 1, as 10 - 6 = 4 and 4 is (1, 1). For a volume the header
    // gains zsize and the line becomes x, y, z, marker, label, handicap. The planar writer leaves
    // z out of both.
    LSet deep = seedsOf({{10, 1, 5}});
    vekWriteSeeds(deep.get(), vol.get(), "%s", (dir / "vol.txt").c_str());
    EXPECT_EQ(readFile(dir / "vol.txt"), "1 3 2 2\n1 1 1 5 1 0\n");
    vekWriteSeeds2D((dir / "flat.txt").c_str(), deep.get(), vol.get());
    EXPECT_EQ(readFile(dir / "flat.txt"), "1 3 2\n1 1 0 1 0\n");
    // A null list is a valid empty one: the header is still written with a count of 0, and reading
    // such a file gives null.
    vekWriteSeeds(nullptr, vol.get(), "%s", (dir / "none.txt").c_str());
    EXPECT_EQ(readFile(dir / "none.txt"), "0 3 2 2\n");
    EXPECT_EQ(vekReadSeeds(vol.get(), "%s", (dir / "none.txt").c_str()), nullptr);
    vekWriteSeeds2D((dir / "empty.txt").c_str(), nullptr, img.get());
    EXPECT_EQ(readFile(dir / "empty.txt"), "0 3 2\n");

    const std::string bad = dir / "missing/dir/x.txt";
    EXPECT_EQ(fatalOf([&] { vekWriteSeeds(seeds.get(), img.get(), "%s", bad.c_str()); }),
              "vekWriteSeeds: Invalid destination file: No such file or directory");
    EXPECT_EQ(fatalOf([&] { vekWriteSeeds2D(bad.c_str(), seeds.get(), img.get()); }),
              "vekWriteSeeds2D: Invalid destination file: No such file or directory");
    EXPECT_EQ(fatalOf([&] { vekWriteSeedsGraph(seeds.get(), "%s", bad.c_str()); }),
              "vekWriteSeedsGraph: Invalid destination file: No such file or directory");

    // An element with no coordinates in the image (or any element of an image without voxels) is
    // refused before the file is created.
    Image none(vekCreateImage(0, 0, 1));
    const std::string never = dir / "never.txt";
    EXPECT_EQ(fatalOf([&] { vekWriteSeeds(seeds.get(), none.get(), "%s", never.c_str()); }),
              "vekWriteSeeds: Invalid element 4: outside [0, 0)");
    EXPECT_EQ(fatalOf([&] { vekWriteSeeds2D(never.c_str(), deep.get(), img.get()); }),
              "vekWriteSeeds2D: Invalid element 10: outside [0, 6)");
    EXPECT_FALSE(exists(never));
}

TEST(SeedFiles, ReadingRescalesByTruncationAndKeepsTheFirstSeedPerVoxel) {
    ScratchDir dir;
    // Written for 100x100, read for 50x50.
    writeFile(dir / "s.txt",
              "6 100 100\n"
              "99 10 1 2 3\n"   // (49, 5)
              "1 0 4 5 6\n"     // (0, 0)
              "98 20 7 8 9\n"   // (49, 10)
              "99 21 0 9 0\n"   // (49, 10) again: dropped
              "-2 5 0 1 0\n"    // negative: dropped
              "100 5 0 1 0\n"); // 50: beyond the image, dropped
    Image half(vekCreateImage(50, 50, 1));
    // Coordinates are halved and truncated, so 99 gives 49 and 21 gives 10. The fourth line
    // therefore meets the third at (49, 10) and is dropped, which makes the order of lines in the
    // file matter.
    EXPECT_EQ(takeEntries(vekReadSeeds(half.get(), "%s/%s", dir.path().c_str(), "s.txt")),
              (std::vector<Entry>{{49 + 50 * 10, 8, 7, 9}, {0, 5, 4, 6}, {49 + 50 * 5, 2, 1, 3}}));

    // Written for 50x50, read for 100x100: coordinates double, nothing in between.
    writeFile(dir / "up.txt", "2 50 50\n49 10 0 1 0\n0 0 0 2 0\n");
    Image twice(vekCreateImage(100, 100, 1));
    EXPECT_EQ(takeEntries(vekReadSeeds(twice.get(), "%s", (dir / "up.txt").c_str())),
              (std::vector<Entry>{{0, 2, 0, 0}, {98 + 100 * 20, 1, 0, 0}}));

    // A volume reads the four-number header and six-number lines.
    writeFile(dir / "vol.txt", "2 4 4 4\n3 3 3 1 2 0\n0 1 2 3 4 5\n");
    // Sizes of 4 read into 8 double all three axes: (3, 3, 3) lands on (6, 6, 6) and (0, 1, 2) on
    // (0, 2, 4). The last three numbers are marker, label and handicap.
    Image vol(vekCreateImage(8, 8, 8));
    EXPECT_EQ(takeEntries(vekReadSeeds(vol.get(), "%s", (dir / "vol.txt").c_str())),
              (std::vector<Entry>{{0 + 8 * 2 + 64 * 4, 4, 3, 5}, {6 + 8 * 6 + 64 * 6, 2, 1, 0}}));

    // A coordinate that scales beyond the int range is dropped, not converted.
    writeFile(dir / "far.txt", "2 10 10\n2147483647 0 0 1 0\n3 3 0 1 0\n");
    // The factor is 2, so 2147483647 would become about 4.3e9. Converting a float beyond the int
    // range is undefined in C and C++, so the range has to be tested before the cast. The second
    // seed shows that reading goes on after the drop.
    Image big(vekCreateImage(20, 20, 1));
    EXPECT_EQ(takeEntries(vekReadSeeds(big.get(), "%s", (dir / "far.txt").c_str())),
              (std::vector<Entry>{{6 + 20 * 6, 1, 0, 0}}));
    // Nothing lands: null.
    writeFile(dir / "out.txt", "1 10 10\n10 0 0 1 0\n");
    EXPECT_EQ(vekReadSeeds(big.get(), "%s", (dir / "out.txt").c_str()), nullptr);
}

TEST(SeedFiles, WriteThenReadGivesTheSeedsInReverseOrder) {
    ScratchDir dir;
    Image img(vekCreateImage(7, 5, 3));
    // The voxels lie in slices 0, 1 and 2, and 104 is the last voxel of 7x5x3. With equal sizes
    // the scale is 1, so every seed must return to its own voxel with its label and marker.
    LSet seeds = seedsOf({{3, 1, 4}, {60, 2, 5}, {104, 0, 6}});
    vekWriteSeeds(seeds.get(), img.get(), "%s", (dir / "rt.txt").c_str());
    std::vector<Entry> back = takeEntries(vekReadSeeds(img.get(), "%s", (dir / "rt.txt").c_str()));
    EXPECT_EQ(back, (std::vector<Entry>{{104, 0, 6, 0}, {60, 2, 5, 0}, {3, 1, 4, 0}}));
}

TEST(SeedFiles, BadSeedFilesAreReadingErrors) {
    ScratchDir dir;
    Image img(vekCreateImage(10, 10, 1));
    // In turn: a header cut short, a zero size, a negative size, a second seed line cut short
    // after a good first one, and text in place of a number. The sizes are divisors when
    // coordinates are rescaled, so they must be positive.
    const struct {
        const char *content;
    } rows[] = {{"2 10\n"}, {"1 0 10\n0 0 0 1 0\n"}, {"1 10 -3\n0 0 0 1 0\n"}, {"2 10 10\n1 1 0 1 0\n3 4 5\n"},
                {"x\n"}};
    for (const auto &row : rows) {
        writeFile(dir / "bad.txt", row.content);
        EXPECT_EQ(fatalOf([&] { vekReadSeeds(img.get(), "%s", (dir / "bad.txt").c_str()); }),
                  "vekReadSeeds: Reading error")
            << row.content;
    }
    const std::string missing = dir / "missing.txt";
    EXPECT_EQ(fatalOf([&] { vekReadSeeds(img.get(), "%s", missing.c_str()); }),
              "vekReadSeeds: Cannot open file " + missing);
    // A count of 0 or less ends the reading there.
    writeFile(dir / "neg.txt", "-4 10 10\n");
    EXPECT_EQ(vekReadSeeds(img.get(), "%s", (dir / "neg.txt").c_str()), nullptr);
}

namespace {


} // namespace

// Each row is written, compared with its exact text and read back at another size. The expected
// seeds are found in two ways, from the integer-image reader and from a direct calculation, so
// that the two readers cannot drift apart unnoticed.
TEST(MultibandSeedFiles, WriteThenReadRescalesAsForIntegerImages) {
    ScratchDir dir;
    const struct {
        int xs, ys, zs;    // the image written for
        int rxs, rys, rzs; // the image read for
        std::vector<Seed> seeds;
        const char *file;
    } rows[] = {
        // 100x100 read at 50x50: halved with truncation; (99, 99) and (98, 98) meet, the first wins.
        {100, 100, 1, 50, 50, 1, {{99 + 100 * 99, 1, 4}, {98 + 100 * 98, 2, 5}, {1 + 100 * 0, 3, 6}},
         "3 100 100\n99 99 4 1 0\n98 98 5 2 0\n1 0 6 3 0\n"},
        // 50x50 read at 100x100: doubled, nothing in between.
        {50, 50, 1, 100, 100, 1, {{49 + 50 * 10, 7, 1}, {0, 8, 2}}, "2 50 50\n49 10 1 7 0\n0 0 2 8 0\n"},
        // A volume writes and reads z.
        {4, 3, 2, 8, 6, 4, {{3 + 4 * 2 + 12 * 1, 5, 9}, {1 + 4 * 1, 6, 0}}, "2 4 3 2\n3 2 1 9 5 0\n1 1 0 0 6 0\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.file);
        // The band count differs between the image written for and the one read for, since only
        // the spatial sizes should affect the file and the seeds.
        MImage written(vekCreateMImage(row.xs, row.ys, row.zs, 3));
        LSet seeds = seedsOf(row.seeds);
        vekMWriteSeeds(seeds.get(), written.get(), (dir / "m.txt").c_str());
        EXPECT_EQ(readFile(dir / "m.txt"), row.file);
        // The integer writer writes the same file for an image of the same sizes.
        Image same(vekCreateImage(row.xs, row.ys, row.zs));
        vekWriteSeeds(seeds.get(), same.get(), "%s", (dir / "i.txt").c_str());
        EXPECT_EQ(readFile(dir / "i.txt"), row.file);

        MImage reading(vekCreateMImage(row.rxs, row.rys, row.rzs, 2));
        Image readingInt(vekCreateImage(row.rxs, row.rys, row.rzs));
        const std::vector<Entry> back = takeEntries(vekMReadSeeds(reading.get(), (dir / "m.txt").c_str()));
        EXPECT_EQ(back, takeEntries(vekReadSeeds(readingInt.get(), "%s", (dir / "m.txt").c_str())));
        // Each kept seed lands on its coordinates times the size ratio, truncated, in reverse order.
        std::vector<Entry> expected;
        // Keeps the first seed to reach a voxel, as the reader does, and inserting at the front
        // gives the reversed order. In the first row (99, 99) and (98, 98) both become (49, 49),
        // so label 1 stays and label 2 is left out.
        std::set<int> taken;
        for (const Seed &s : row.seeds) {
            const vekVoxel u = vekGetVoxelCoord(same.get(), s.elem);
            // The ratio is computed in float and the product truncated by the cast: 99 * 0.5 gives
            // 49, and 1 * 0.5 gives 0. Rounding instead would shift odd coordinates by one voxel.
            const vekVoxel v{static_cast<int>(static_cast<float>(u.x) * (static_cast<float>(row.rxs) / row.xs)),
                             static_cast<int>(static_cast<float>(u.y) * (static_cast<float>(row.rys) / row.ys)),
                             static_cast<int>(static_cast<float>(u.z) * (static_cast<float>(row.rzs) / row.zs)), 0};
            const int p = vekMGetVoxelIndex(reading.get(), v);
            if (taken.insert(p).second) expected.insert(expected.begin(), Entry{p, s.label, s.marker, 0});
        }
        EXPECT_EQ(back, expected);
    }
    MImage img(vekCreateMImage(3, 2, 1, 1));
    vekMWriteSeeds(nullptr, img.get(), (dir / "none.txt").c_str());
    EXPECT_EQ(readFile(dir / "none.txt"), "0 3 2\n");
    EXPECT_EQ(vekMReadSeeds(img.get(), (dir / "none.txt").c_str()), nullptr);
}

TEST(MultibandSeedFiles, BadFilesAreReportedUnderTheReadersName) {
    ScratchDir dir;
    MImage img(vekCreateMImage(10, 10, 1, 2));
    MImage vol(vekCreateMImage(4, 4, 4, 1));
    // The same content is judged by the image it is read for. A volume needs three sizes in the
    // header and six numbers per seed, so a header of two sizes, a zero zsize or a five-number
    // line fails there although a planar file has two sizes and five numbers.
    const struct {
        const vekMImage *img;
        const char *content;
    } rows[] = {{img.get(), "2 10\n"},
                {img.get(), "1 0 10\n0 0 0 1 0\n"},
                {img.get(), "1 10 -3\n0 0 0 1 0\n"},
                {img.get(), "2 10 10\n1 1 0 1 0\n3 4 5\n"},
                {vol.get(), "1 4 4\n"},
                {vol.get(), "1 4 4 0\n0 0 0 0 1 0\n"},
                {vol.get(), "1 4 4 4\n0 0 0 1 0\n"}};
    for (const auto &row : rows) {
        writeFile(dir / "bad.txt", row.content);
        // The message prefix is MReadSeeds, without the vek of the function name, while the writer
        // below reports its full name. The exact text is compared, so both must stay as they are.
        EXPECT_EQ(fatalOf([&] { vekMReadSeeds(row.img, (dir / "bad.txt").c_str()); }), "MReadSeeds: Reading error")
            << row.content;
    }
    const std::string missing = dir / "missing.txt";
    EXPECT_EQ(fatalOf([&] { vekMReadSeeds(img.get(), missing.c_str()); }), "MReadSeeds: Cannot open file " + missing);
    const std::string bad = dir / "missing/dir/x.txt";
    EXPECT_EQ(fatalOf([&] { vekMWriteSeeds(nullptr, img.get(), bad.c_str()); }),
              "vekMWriteSeeds: Invalid destination file: No such file or directory");
    writeFile(dir / "short.txt", "1 10 10\n1 2\n");
    // Runs the call in a child process and checks its exit status and standard error, so it covers
    // the actual end of the program and not just the message text.
    EXPECT_EXIT(vekMReadSeeds(img.get(), (dir / "short.txt").c_str()), ::testing::ExitedWithCode(255),
                "Error in MReadSeeds: \n+Reading error");
}

TEST(SeedGraphFiles, RoundTripInReverseOrderWithoutHandicaps) {
    ScratchDir dir;
    // Graph seeds have no image and so no coordinates: each line is element, marker, label.
    // Element 5 appears twice and both seeds survive the round trip, unlike in vekReadSeeds, where
    // a voxel keeps one seed. The handicap set below is not written and comes back as 0.
    LSet seeds = seedsOf({{5, 1, 2}, {7, 3, 4}, {5, 6, 8}});
    seeds->handicap = 17;
    vekWriteSeedsGraph(seeds.get(), "%s/%s", dir.path().c_str(), "g.txt");
    EXPECT_EQ(readFile(dir / "g.txt"), "3\n5 2 1\n7 4 3\n5 8 6\n");
    EXPECT_EQ(takeEntries(vekReadSeedsGraph((dir / "g.txt").c_str())),
              (std::vector<Entry>{{5, 6, 8, 0}, {7, 3, 4, 0}, {5, 1, 2, 0}}));
    vekWriteSeedsGraph(nullptr, "%s", (dir / "none.txt").c_str());
    EXPECT_EQ(readFile(dir / "none.txt"), "0\n");
    EXPECT_EQ(vekReadSeedsGraph((dir / "none.txt").c_str()), nullptr);
    // An empty file lacks even the count, and the other one ends in the middle of its second seed;
    // both must be reported and not give a partial list.
    for (const char *bad : {"", "2\n1 2 3\n4 5\n"}) {
        writeFile(dir / "bad.txt", bad);
        EXPECT_EQ(fatalOf([&] { vekReadSeedsGraph((dir / "bad.txt").c_str()); }), "vekReadSeedsGraph: Reading error")
            << bad;
    }
}

TEST(ExtractRemovalMarkers, UnlinksExactlyTheRemovalMarkers) {
    // A normal seed on voxel 3 comes before the removal marker on the same voxel: it stays.
    vekLabeledSet *S = seedsOf({{3, 1, 7}, {3, -1}, {5, -1}, {8, 2, 9}}).release();
    EXPECT_EQ(takeSet(vekExtractRemovalMarkers(&S)), std::vector<int>({5, 3}));
    EXPECT_EQ(takeEntries(S), (std::vector<Entry>{{3, 1, 7, 0}, {8, 2, 9, 0}}));

    vekLabeledSet *none = seedsOf({{1, 0}, {2, 4}}).release();
    EXPECT_EQ(vekExtractRemovalMarkers(&none), nullptr);
    EXPECT_EQ(takeEntries(none), (std::vector<Entry>{{1, 0, -1, 0}, {2, 4, -1, 0}}));
    vekLabeledSet *empty = nullptr;
    EXPECT_EQ(vekExtractRemovalMarkers(&empty), nullptr);
    vekLabeledSet *all = seedsOf({{6, -1}}).release();
    EXPECT_EQ(takeSet(vekExtractRemovalMarkers(&all)), std::vector<int>({6}));
    // When every node is a removal marker the caller's pointer must become null, or it would still
    // refer to an unlinked node.
    EXPECT_EQ(all, nullptr);
}

// ---- Regional extrema and h-basins ----

namespace {

// One voxel (the lowest index) of every plateau, connected under A among the voxels of the mask
// (all when null), whose neighbours in the mask are all higher (minima) or all lower (maxima).
std::vector<int> referenceExtrema(const vekImage *img, const vekImage *mask, bool minima) {
    // Radius 1 gives the neighbours that share an edge in a planar image, or a face in a volume.
    // Diagonal contact therefore does not join two plateaus.
    Adj A(img->zsize == 1 ? vekCircular(1.0f) : vekSpheric(1.0f));
    auto in = [&](int p) { return mask == nullptr || mask->val[p] != 0; };
    std::vector<int> out(img->n, 0), seen(img->n, 0);
    // Start voxels are tried in ascending order and a flood marks its whole plateau as seen, so s
    // is the lowest index of its plateau. That is why the result can be written at s alone.
    for (int s = 0; s < img->n; s++) {
        if (seen[s] || !in(s)) continue;
        std::vector<int> stack{s};
        seen[s] = 1;
        bool extremum = true;
        while (!stack.empty()) {
            const int p = stack.back();
            stack.pop_back();
            const vekVoxel u = vekGetVoxelCoord(img, p);
            for (int i = 1; i < A->n; i++) {
                const vekVoxel v{u.x + A->dx[i], u.y + A->dy[i], u.z + A->dz[i], 0};
                if (!vekValidVoxel(img, v)) continue;
                const int q = vekGetVoxelIndex(img, v);
                // A neighbour outside the mask neither spoils an extremum nor extends the plateau.
                // A plateau cut in two by the mask is thus judged as two, and can give two marked
                // voxels.
                if (!in(q)) continue;
                // The flood goes on after extremum turns false. Stopping early would leave part of
                // the plateau unseen, and a later start there could judge that remainder without
                // the neighbour that ruled it out. Comparing with s is enough, as all voxels on
                // the stack share its value.
                if (minima ? img->val[q] < img->val[s] : img->val[q] > img->val[s]) extremum = false;
                if (img->val[q] == img->val[s] && !seen[q]) {
                    seen[q] = 1;
                    stack.push_back(q);
                }
            }
        }
        if (extremum) out[s] = 255;
    }
    return out;
}

} // namespace

TEST(RegionalExtrema, MarkTheFirstVoxelOfEachExtremalPlateau) {
    std::mt19937 rng(4);
    struct C {
        int xs, ys, zs, lo, hi;
    };
    // A narrow value range gives large plateaus and many ties, and the wide one gives mostly
    // single-voxel extrema. The other two cases are a volume and a one-voxel-high line whose
    // values are all negative.
    for (const C c : {C{30, 25, 1, 0, 4}, C{30, 25, 1, -1000, 1000}, C{9, 8, 7, 0, 2}, C{40, 1, 1, -3, -1}}) {
        Image img = randomImage(c.xs, c.ys, c.zs, c.lo, c.hi, rng);
        img->dx = 0.5f;
        Image mask(vekCreateImage(c.xs, c.ys, c.zs));
        std::bernoulli_distribution inside(0.7);
        for (int p = 0; p < mask->n; p++) mask->val[p] = inside(rng) ? 1 : 0;
        const std::vector<int> before = valuesOf(img.get());
        Image mn, mx, mnr, mxr;
        // Queues over negative values grow, and say so on standard output.
        const std::string out = stdoutOf([&] {
            mn.reset(vekRegionalMinima(img.get()));
            mx.reset(vekRegionalMaxima(img.get()));
            mnr.reset(vekRegionalMinimaInRegion(img.get(), mask.get()));
            mxr.reset(vekRegionalMaximaInRegion(img.get(), mask.get()));
        });
        EXPECT_EQ(valuesOf(mn.get()), referenceExtrema(img.get(), nullptr, true));
        EXPECT_EQ(valuesOf(mx.get()), referenceExtrema(img.get(), nullptr, false));
        EXPECT_EQ(valuesOf(mnr.get()), referenceExtrema(img.get(), mask.get(), true));
        EXPECT_EQ(valuesOf(mxr.get()), referenceExtrema(img.get(), mask.get(), false));
        // The result has the default voxel size although the input has dx 0.5, unlike
        // vekObjectBorders, which copies it.
        EXPECT_EQ(mn->dx, 1.0f);
        EXPECT_EQ(valuesOf(img.get()), before);
    }
    // A constant image is one plateau: voxel 0.
    Image flat(vekCreateImage(5, 4, 3));
    // With no neighbour of another value the plateau is a minimum and a maximum at once, so both
    // functions must give the same image, with 255 at voxel 0.
    std::vector<int> want(flat->n, 0);
    want[0] = 255;
    EXPECT_EQ(valuesOf(Image(vekRegionalMinima(flat.get())).get()), want);
    EXPECT_EQ(valuesOf(Image(vekRegionalMaxima(flat.get())).get()), want);
    // Differs from flat in zsize only, so a check that looked at xsize and ysize alone would miss
    // it. The comparison below uses rfind at position 0 as a starts-with test, leaving the rest of
    // the message open.
    Image mask(vekCreateImage(5, 4, 4));
    EXPECT_EQ(fatalOf([&] { Image r(vekRegionalMinimaInRegion(flat.get(), mask.get())); })
                  .rfind("vekRegionalMinimaInRegion: Images with different domains", 0),
              0u);
}

} // namespace seed_files
