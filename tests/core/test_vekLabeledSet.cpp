/*
 * Checks linked lists of labelled elements: how insertion, removal, copying, translation and seed
 * files change both the nodes and their order. Expected lists are written as tuples, with setOf
 * building a real list from them and nodesOf reading one back, so one comparison covers all four
 * fields and the order. New nodes go to the head, which is why operations that walk one list while
 * building another tend to return it reversed. The seed-file tests exchange plain text with the
 * reader and writer through temporary paths that they remove afterwards.
 */
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "vekLabeledSet.h"
#include "vek_test.hpp"

namespace labeled_sets {

using vek::test::fatalOf;
using vek::test::stdoutOf;

namespace {

using Node = std::tuple<int, int, int, int>; // elem, label, marker, handicap

std::vector<Node> nodesOf(const vekLabeledSet *S) {
    std::vector<Node> out;
    // The tuple order is elem, label, marker, handicap; the expected lists below depend on it,
    // while seed files put the marker before the label.
    for (const vekLabeledSet *p = S; p != nullptr; p = p->next) out.emplace_back(p->elem, p->label, p->marker, p->handicap);
    return out;
}

std::vector<int> elemsOf(const vekSet *S) {
    std::vector<int> out;
    for (const vekSet *p = S; p != nullptr; p = p->next) out.push_back(p->elem);
    return out;
}

// A set whose list order is the given order.
vekLabeledSet *setOf(const std::vector<Node> &nodes) {
    vekLabeledSet *S = nullptr;
    // Each insertion goes to the head, so the vector is fed in backwards: for {a, b}, b goes in
    // first and a then lands in front of it.
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
        vekInsertLabeledSetMarkerAndHandicap(&S, std::get<0>(*it), std::get<1>(*it), std::get<2>(*it),
                                             std::get<3>(*it));
    }
    return S;
}

std::string tempPath(const char *name) {
    // The process id keeps test processes that run at the same time from overwriting each other's
    // files; within one process the name alone must tell them apart.
    return std::string(::testing::TempDir()) + "vek_seeds_" + std::to_string(getpid()) + "_" + name;
}

void writeText(const std::string &path, const std::string &text) {
    std::FILE *f = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

std::string readText(const std::string &path) {
    std::FILE *f = std::fopen(path.c_str(), "r");
    std::string out;
    char buf[256];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, got);
    std::fclose(f);
    return out;
}

} // namespace

TEST(LabeledSet, InsertRemoveAndUnion) {
    vekLabeledSet *S = nullptr;
    vekInsertLabeledSet(&S, 4, 1);
    vekInsertLabeledSetMarkerAndHandicap(&S, 9, 2, 5, 30);
    EXPECT_EQ(nodesOf(S), (std::vector<Node>{{9, 2, 5, 30}, {4, 1, VEK_NIL, 0}}));
    // A union with an element already in the set returns false and leaves its node alone: 4 still
    // has label 1, not 7, in the list compared further down.
    EXPECT_FALSE(vekUnionLabeledSetElem(&S, 4, 7));
    EXPECT_TRUE(vekUnionLabeledSetElem(&S, 6, 7));
    EXPECT_FALSE(vekUnionLabeledSetElemMarkerAndHandicap(&S, 9, 0, 0, 0));
    EXPECT_TRUE(vekUnionLabeledSetElemMarkerAndHandicap(&S, 8, 3, 2, 1));
    EXPECT_EQ(vekLabeledSetSize(S), 4);
    EXPECT_TRUE(vekLabeledSetHasElement(S, 6));
    EXPECT_FALSE(vekLabeledSetHasElement(S, 5));
    int label = -5;
    // The head is 8, the last element added, and its label 3 comes back through the pointer.
    EXPECT_EQ(vekRemoveLabeledSet(&S, &label), 8);
    EXPECT_EQ(label, 3);
    // 9 now sits between 6 and 4, so this removal has to relink the middle of the list; 100 is
    // absent and must change nothing.
    vekRemoveLabeledSetElem(&S, 9);
    vekRemoveLabeledSetElem(&S, 100);
    EXPECT_EQ(nodesOf(S), (std::vector<Node>{{6, 7, VEK_NIL, 0}, {4, 1, VEK_NIL, 0}}));
    vekDestroyLabeledSet(&S);
    EXPECT_EQ(S, nullptr);
    // Removal from an empty set returns VEK_NIL and must not write the label, which the value 12
    // would reveal.
    label = 12;
    EXPECT_EQ(vekRemoveLabeledSet(&S, &label), VEK_NIL);
    EXPECT_EQ(label, 12);
    vekRemoveLabeledSetElem(&S, 1);
    vekDestroyLabeledSet(&S);
    vekDestroyLabeledSet(nullptr);
}

TEST(LabeledSet, SubsetRemovalConcatAndSetMoves) {
    vekLabeledSet *S1 = setOf({{1, 0, 0, 0}, {2, 0, 0, 0}, {1, 9, 0, 0}, {3, 0, 0, 0}});
    vekLabeledSet *S2 = setOf({{1, 5, 5, 5}, {3, 5, 5, 5}});
    // Matching is by element alone, since the labels differ (0 against 5), and each element of S2
    // takes out one occurrence. From 1, 2, 1, 3 the first 1 and the 3 go, so the second 1, with
    // label 9, stays.
    vekRemoveSubsetLabeledSet(&S1, &S2);
    EXPECT_EQ(nodesOf(S1), (std::vector<Node>{{2, 0, 0, 0}, {1, 9, 0, 0}}));
    // The nodes of S2 are pushed onto the head of S1 one by one, 1 and then 3, so they appear
    // there as 3, 1. S2 keeps its own two nodes, which is why both sets are destroyed later.
    vekConcatLabeledSet(&S1, &S2);
    EXPECT_EQ(nodesOf(S1), (std::vector<Node>{{3, 5, 5, 5}, {1, 5, 5, 5}, {2, 0, 0, 0}, {1, 9, 0, 0}}));
    EXPECT_EQ(vekLabeledSetSize(S2), 2);

    vekSet *set = nullptr;
    vekInsertSet(&set, 10);
    vekInsertSet(&set, 11); // list order 11, 10
    // This moves rather than copies: 11 leaves the set first and 10 second, each going to the head
    // of S2, so 10 ends up in front and the set ends up null.
    vekInsertSetIntoLabeledSet(&set, 4, &S2);
    EXPECT_EQ(set, nullptr);
    EXPECT_EQ(nodesOf(S2), (std::vector<Node>{{10, 4, VEK_NIL, 0}, {11, 4, VEK_NIL, 0}, {1, 5, 5, 5}, {3, 5, 5, 5}}));
    vekDestroyLabeledSet(&S1);
    vekDestroyLabeledSet(&S2);
}

TEST(LabeledSet, CopiesAndViews) {
    vekLabeledSet *S = setOf({{1, 1, 7, 3}, {2, 2, 8, 4}, {3, 1, 8, 5}});
    // The calls run while the array is being initialised, so each row owns a fresh list before the
    // loop starts. Copies by label lose marker and handicap, whereas copies by marker keep all
    // four fields; only the ordered copy keeps the order 1, 2, 3.
    struct Case {
        const char *name;
        vekLabeledSet *got;
        std::vector<Node> expected;
    } cases[] = {
        {"copy", vekCopyLabeledSet(S), {{3, 1, 8, 5}, {2, 2, 8, 4}, {1, 1, 7, 3}}},
        {"reverse", vekReverseLabeledSet(S), {{3, 1, 8, 5}, {2, 2, 8, 4}, {1, 1, 7, 3}}},
        {"ordered", vekCopyOrderedLabeledSet(S), {{1, 1, 7, 3}, {2, 2, 8, 4}, {3, 1, 8, 5}}},
        {"labels", vekCopyLabels(S, 1), {{3, 1, VEK_NIL, 0}, {1, 1, VEK_NIL, 0}}},
        {"markers", vekCopyLabeledSetMarkers(S, 8), {{3, 1, 8, 5}, {2, 2, 8, 4}}},
        {"empty", vekCopyLabeledSet(nullptr), {}},
        {"ordered empty", vekCopyOrderedLabeledSet(nullptr), {}},
        {"no label", vekCopyLabels(S, 42), {}},
    };
    for (Case &c : cases) {
        EXPECT_EQ(nodesOf(c.got), c.expected) << c.name;
        // Every result is separate from S, so it is freed here and S only once, after both tables.
        vekDestroyLabeledSet(&c.got);
    }
    // Conversions to a plain set also push onto the head: label 1 belongs to elements 1 and 3, met
    // in that order, which gives {3, 1}.
    struct SetCase {
        const char *name;
        vekSet *got;
        std::vector<int> expected;
    } sets[] = {
        {"label 1", vekLabeledSetToSet(S, 1), {3, 1}},
        {"elems", vekLabeledSetElemsToSet(S), {3, 2, 1}},
        {"marker 8", vekLabeledSetMarkersToSet(S, 8), {3, 2}},
        {"empty", vekLabeledSetElemsToSet(nullptr), {}},
    };
    for (SetCase &c : sets) {
        EXPECT_EQ(elemsOf(c.got), c.expected) << c.name;
        vekDestroySet(&c.got);
    }
    vekDestroyLabeledSet(&S);
}

TEST(LabeledSet, CountsOfLabelsAndMarkers) {
    // The label counts here equal the largest label, plus one if label 0 occurs: {0, 1, 2} gives
    // 3, and so does a lone 3. Markers get no such extra, as {1, 0, -1} gives 1, and the result
    // does not drop below -1, as -7 and -3 show.
    struct Case {
        std::vector<Node> nodes;
        int labels, markers;
    } cases[] = {
        {{}, -1, -1},
        {{{0, 0, -1, 0}, {1, 0, -1, 0}}, 1, -1},
        {{{0, 3, 4, 0}}, 3, 4},
        {{{0, 0, 1, 0}, {1, 1, 0, 0}, {2, 2, -1, 0}}, 3, 1},
        {{{0, 1, -7, 0}, {1, 2, -3, 0}}, 2, -1},
    };
    for (const Case &c : cases) {
        vekLabeledSet *S = setOf(c.nodes);
        EXPECT_EQ(vekNumberOfLabels(S), c.labels);
        EXPECT_EQ(vekNumberOfMarkers(S), c.markers);
        vekDestroyLabeledSet(&S);
    }
}

TEST(LabeledSet, InsertIntoImageSkipsElementsOutsideWithOneWarning) {
    vekImage *img = vekCreateImage(3, 2, 1);
    vekLabeledSet *S = setOf({{1, 4, 0, 0}, {1, 5, 0, 0}, {5, 2, 0, 0}});
    EXPECT_EQ(stdoutOf([&] { vekInsertLabeledSetIntoImage(S, img); }), "");
    // Element 1 occurs twice with labels 4 and 5. The list is walked from the head, so the later 5
    // overwrites the 4.
    EXPECT_EQ(std::vector<int>(img->val, img->val + img->n), std::vector<int>({0, 5, 0, 0, 0, 2}));
    // The image has 3 * 2 = 6 voxels, so -1, 6 and INT_MAX are outside. Element 0 lies between
    // them to show that a bad element does not end the walk: voxel 0 still becomes 8.
    vekLabeledSet *bad = setOf({{-1, 1, 0, 0}, {0, 8, 0, 0}, {6, 1, 0, 0}, {INT_MAX, 1, 0, 0}});
    const std::string out = stdoutOf([&] { vekInsertLabeledSetIntoImage(bad, img); });
    EXPECT_NE(out.find("Warning in vekInsertLabeledSetIntoImage"), std::string::npos);
    EXPECT_EQ(out.find("Warning", out.find("Warning") + 1), std::string::npos) << "one warning only";
    EXPECT_EQ(img->val[0], 8);
    vekDestroyLabeledSet(&S);
    vekDestroyLabeledSet(&bad);
    vekDestroyImage(&img);
}

TEST(LabeledSet, TranslationTruncatesAndDropsWhatLeavesTheDomain) {
    vekImage *img = vekCreateImage(5, 4, 1);
    // Seeds at x = 2 (y 1) and x = xsize - 1 (y 3).
    vekLabeledSet *S = setOf({{2 + 5 * 1, 6, 3, 9}, {4 + 5 * 3, 7, 3, 9}});
    // x = 2 + 1.5 = 3.5 truncates to 3 and keeps its label, while marker and handicap fall back to
    // VEK_NIL and 0. The other seed reaches x = 5.5, which truncates to 5, one past the last
    // column, and is dropped.
    vekLabeledSet *T = vekTranslateLabeledSet(S, img, vekVector{1.5f, 0.0f, 0.0f});
    EXPECT_EQ(nodesOf(T), (std::vector<Node>{{3 + 5 * 1, 6, VEK_NIL, 0}}));
    vekDestroyLabeledSet(&T);
    // -0.5 truncates to 0 and stays; -1.0 leaves; a huge shift leaves without overflowing.
    T = vekTranslateLabeledSet(S, img, vekVector{-2.5f, 0.0f, 0.0f});
    // 4 - 2.5 = 1.5 truncates to 1. The result is in reverse order, because the seed at y = 3
    // comes second in S and is pushed last.
    EXPECT_EQ(nodesOf(T), (std::vector<Node>{{1 + 5 * 3, 7, VEK_NIL, 0}, {0 + 5 * 1, 6, VEK_NIL, 0}}));
    vekDestroyLabeledSet(&T);
    // The image has a single plane, so z = 1 leaves the domain for both seeds.
    T = vekTranslateLabeledSet(S, img, vekVector{0.0f, 0.0f, 1.0f});
    EXPECT_EQ(T, nullptr);
    // 3e9 is larger than INT_MAX, so the range must be tested before the coordinate is turned into
    // an int.
    T = vekTranslateLabeledSet(S, img, vekVector{3e9f, 0.0f, 0.0f});
    EXPECT_EQ(T, nullptr);
    EXPECT_EQ(vekTranslateLabeledSet(nullptr, img, vekVector{1, 1, 0}), nullptr);

    vekSet *set = nullptr;
    vekInsertSet(&set, 0);
    vekInsertSet(&set, 19); // (4, 3)
    vekSet *moved = vekTranslateSet(set, img, vekVector{0.0f, -0.9f, 0.0f});
    // 0 has y = -0.9, which truncates to 0. 19 has y = 3 - 0.9 = 2.1, which becomes 2, so it moves
    // to 4 + 5 * 2 = 14.
    EXPECT_EQ(elemsOf(moved), (std::vector<int>{0, 14}));
    vekDestroySet(&moved);
    vekDestroySet(&set);
    vekDestroyLabeledSet(&S);
    vekDestroyImage(&img);
}

TEST(LabeledSet, SeedLinesAreWrittenExactly) {
    const std::string path = tempPath("write.txt");
    vekLabeledSet *S = nullptr;
    vekInsertLabeledSetMarkerAndHandicap(&S, 7, 2, 1, 0);
    // The header is count, xsize, ysize, and a seed line is x, y, marker, label, handicap. On a
    // plane 5 wide, element 7 has x = 7 % 5 = 2 and y = 7 / 5 = 1, which gives "2 1 1 2 0".
    vekWriteLabeledSet(S, 5, 4, 1, path.c_str());
    EXPECT_EQ(readText(path), "1 5 4\n2 1 1 2 0\n");
    vekDestroyLabeledSet(&S);
    vekInsertLabeledSetMarkerAndHandicap(&S, 27, 3, 4, 5);
    // With more than one plane both header and seed line gain a z field: 27 = 2 + 5 * 1 + 20 * 1,
    // so x = 2, y = 1, z = 1.
    vekWriteLabeledSet(S, 5, 4, 3, path.c_str());
    EXPECT_EQ(readText(path), "1 5 4 3\n2 1 1 4 3 5\n");
    // Coordinates come from dividing by the sizes: a set cannot be written over an empty plane.
    EXPECT_EQ(fatalOf([&] { vekWriteLabeledSet(S, 0, 4, 1, path.c_str()); }),
              "vekWriteLabeledSet: Invalid domain (0, 4, 1)");
    vekDestroyLabeledSet(&S);
    // A null set is a valid empty one and still produces the header, with a count of 0.
    vekWriteLabeledSet(nullptr, 5, 4, 1, path.c_str());
    EXPECT_EQ(readText(path), "0 5 4\n");
    std::remove(path.c_str());
    EXPECT_EQ(fatalOf([] { vekWriteLabeledSet(nullptr, 1, 1, 1, "/nonexistent-dir/seeds.txt"); }),
              "vekWriteLabeledSet: Invalid destination file: No such file or directory");
}

TEST(LabeledSet, ReadThenWriteReversesTheSeeds) {
    const std::string in = tempPath("in.txt"), out = tempPath("out.txt");
    // The reader pushes each seed onto the head and the writer goes from head to tail, so one
    // round trip reverses the lines and a second would restore them. In the first file the last
    // line "4 3 3 1 -2" becomes the head, element 4 + 5 * 3 = 19 with marker 3 and label 1.
    struct Case {
        int dim, zsize;
        std::string file, rewritten;
        std::vector<Node> nodes;
    } cases[] = {
        {2, 1, "3 5 4\n0 0 1 1 0\n1 2 2 2 7\n4 3 3 1 -2\n", "3 5 4\n4 3 3 1 -2\n1 2 2 2 7\n0 0 1 1 0\n",
         {{19, 1, 3, -2}, {11, 2, 2, 7}, {0, 1, 1, 0}}},
        {3, 3, "2 5 4 3\n2 1 1 4 3 5\n0 0 2 -1 1 0\n", "2 5 4 3\n0 0 2 -1 1 0\n2 1 1 4 3 5\n",
         {{40, 1, -1, 0}, {27, 3, 4, 5}}},
    };
    for (const Case &c : cases) {
        writeText(in, c.file);
        vekLabeledSet *S = vekReadLabeledSet(in.c_str(), c.dim);
        EXPECT_EQ(nodesOf(S), c.nodes);
        vekWriteLabeledSet(S, 5, 4, c.zsize, out.c_str());
        EXPECT_EQ(readText(out), c.rewritten);
        vekDestroyLabeledSet(&S);
    }
    std::remove(out.c_str());
    std::remove(in.c_str());
}

TEST(LabeledSet, ReaderTakesCoordinatesAsWrittenAndSkipsSeedsOutsideSilently) {
    const std::string path = tempPath("read.txt");
    // Each coordinate is checked by itself: x = 5 on a width of 5 would otherwise alias to x = 0
    // of the next row. The largest index is 65535 + 65536 * 32767 = 2^31 - 1, which just fits an
    // int.
    struct Case {
        const char *name;
        int dim;
        std::string file;
        std::vector<Node> nodes;
    } cases[] = {
        {"x at xsize", 2, "2 5 4\n5 0 1 1 0\n1 1 1 2 0\n", {{6, 2, 1, 0}}},
        {"negative y", 2, "1 5 4\n1 -1 1 1 0\n", {}},
        {"z outside", 3, "2 5 4 3\n0 0 3 1 1 0\n0 0 2 1 1 0\n", {{40, 1, 1, 0}}},
        {"count zero", 2, "0 5 4\n1 1 1 1 1\n", {}},
        {"negative count", 3, "-4 5 4 3\n", {}},
        {"extra lines ignored", 2, "1 5 4\n1 0 1 1 0\n2 0 1 1 0\n", {{1, 1, 1, 0}}},
        {"duplicates stay", 2, "2 5 4\n1 0 1 1 0\n1 0 2 2 0\n", {{1, 2, 2, 0}, {1, 1, 1, 0}}},
        {"free white space", 2, "1\t5\n4  2 1\n1 2 0", {{7, 2, 1, 0}}},
        {"largest int index", 3, "1 65536 32768 2\n65535 32767 0 1 1 0\n", {{INT_MAX, 1, 1, 0}}},
    };
    for (const Case &c : cases) {
        writeText(path, c.file);
        vekLabeledSet *S = nullptr;
        // Capturing the output proves that seeds outside the domain are dropped without a warning.
        EXPECT_EQ(stdoutOf([&] { S = vekReadLabeledSet(path.c_str(), c.dim); }), "") << c.name;
        EXPECT_EQ(nodesOf(S), c.nodes) << c.name;
        vekDestroyLabeledSet(&S);
    }
    // These inputs are fatal instead of being skipped. In the last one z = 2 is inside the domain,
    // but its index 2 * 2^31 does not fit an int.
    struct Bad {
        const char *name;
        int dim;
        std::string file;
    } bad[] = {
        {"empty", 2, ""},
        {"short header 3-D", 3, "1 5 4\n"},
        {"missing line", 2, "3 5 4\n0 0 1 1 0\n1 0 1 1 0\n"},
        {"short line", 3, "1 5 4 3\n0 0 0 1 1\n"},
        {"index past INT_MAX", 3, "1 65536 32768 3\n0 0 2 1 1 0\n"},
    };
    for (const Bad &b : bad) {
        writeText(path, b.file);
        EXPECT_EQ(fatalOf([&] { vekReadLabeledSet(path.c_str(), b.dim); }), "vekReadLabeledSet: Reading error")
            << b.name;
    }
    std::remove(path.c_str());
    // The file was removed just above, so this covers a path that cannot be opened; the process
    // must end with status 255.
    EXPECT_EXIT(vekReadLabeledSet(path.c_str(), 2), ::testing::ExitedWithCode(255), "vekReadLabeledSet");
}

} // namespace labeled_sets
