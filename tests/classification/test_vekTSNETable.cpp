/*
 * Checks that vekTSNE and vekDistToProb refuse a non-square distance table with an exact fatal
 * message, and that vekDistToProb turns a square one into row-wise probabilities.
 */
#include "vekManifold.h"
#include "vek_test.hpp"

namespace tsne_tables {

namespace {

TEST(TSNETable, TablesThatAreNotSquareAreRefused) {
    using vek::test::fatalOf;
    vekDistanceTable *D = vekCreateDistanceTable(3, 4);
    EXPECT_EQ(fatalOf([&] { vekTSNE(D, 2, 1, 1.0); }), "vekTSNE: Distance table must be square");
    vekMatrix *P = nullptr;
    vekFloatArray *beta = nullptr;
    EXPECT_EQ(fatalOf([&] { vekDistToProb(D, &P, &beta, 1.0, 1e-5); }), "vekDistToProb: Distance table must be square");
    EXPECT_EQ(fatalOf([&] { vekTSNE(nullptr, 2, 1, 1.0); }), "vekTSNE: Distance table is NULL");
    vekDestroyDistanceTable(&D);
}

TEST(TSNETable, RowsOfAPositiveTableAreDistributions) {
    // Distances along a line; the largest scales the rows, and every row sums to one.
    vekDistanceTable *D = vekCreateDistanceTable(5, 5);
    // Squared gaps between points 0 to 4, so the diagonal is 0 and the largest entry is 16,
    // between the two ends.
    for (int i = 0; i < 5; i++)
        for (int j = 0; j < 5; j++) D->distance_table[i][j] = static_cast<float>((i - j) * (i - j));
    vekMatrix *P = nullptr;
    vekFloatArray *beta = nullptr;
    vekDistToProb(D, &P, &beta, 2.0, 1e-5);
    for (int i = 0; i < 5; i++) {
        float s = 0.0f;
        for (int j = 0; j < 5; j++) s += P->val[i * 5 + j];
        EXPECT_NEAR(s, 1.0f, 1e-5f);
        EXPECT_EQ(P->val[i * 5 + i], 0.0f);
        // An adjacent point must outweigh the farthest end: row 1 compares column 2 (distance 1)
        // with column 4 (distance 9). Row 4 has no right neighbour, so it takes column 3.
        EXPECT_GT(P->val[i * 5 + (i < 4 ? i + 1 : i - 1)], P->val[i * 5 + (i < 2 ? 4 : 0)]);
    }
    vekDestroyMatrix(&P);
    vekDestroyFloatArray(&beta);
    vekDestroyDistanceTable(&D);
}

} // namespace

} // namespace tsne_tables
