// Distance functions, the Minkowski table, distance tables and their file.
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/file_helpers.hpp"
#include "dataset/dataset_helpers.hpp"
#include "vek_test.hpp"

namespace dataset_distances {

namespace {

using vek::test::DataSet;
using vek::test::dataSetOf;
using vek::test::fatalOf;
using vek::test::randomDataSet;
using vek::test::ScratchDir;
using vek::test::stdoutOf;
using vek::test::Table;

// Removes an installed Minkowski table at the end of a test.
struct MinkowskiGuard {
    // Running in the destructor covers the early return of a failed ASSERT too, so no table leaks
    // into a later test. The call is harmless when nothing is installed.
    ~MinkowskiGuard() { vekDestroyMinkowskiTable(); }
};

TEST(Distances, ExamplesOfTheNumberedFunctions) {
    // The differences are 3 and 4, so the Euclidean length is 5 and the sum of absolute
    // differences is 7. Functions 2 and 4 are then checked as 4095 times the logarithm of one plus
    // those values, 6 and 8.
    float f1[2] = {0, 0}, f2[2] = {3, 4}, alpha[2] = {1, 1};
    EXPECT_EQ(vekDistance1(f1, f2, alpha, 2), 5.0f);
    EXPECT_NEAR(vekDistance2(f1, f2, alpha, 2), 4095.0 * std::log(6.0), 1e-3);
    EXPECT_NEAR(vekDistance2(f1, f2, alpha, 2), 7337.3, 0.05);
    EXPECT_EQ(vekDistance3(f1, f2, alpha, 2), 7.0f);
    EXPECT_NEAR(vekDistance4(f1, f2, alpha, 2), 4095.0 * std::log(8.0), 1e-3);
    EXPECT_NEAR(vekDistance5(f1, f2, alpha, 2), 0.2212, 1e-4);

    float ux[2] = {1, 0}, uy[2] = {0, 1};
    // Identical unit vectors give 0 and orthogonal ones 0.5, which fits half of one minus the dot
    // product. The same reading explains the 0.5 expected further down when there are no features
    // and the dot product is 0.
    EXPECT_EQ(vekDistance6(ux, ux, alpha, 2), 0.0f);
    EXPECT_EQ(vekDistance6(ux, uy, alpha, 2), 0.5f);

    float p[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    // Identical inputs give 1 with function 12 but 0 with 10 and 11, so its zero point is not the
    // same. All three must also accept null weights.
    EXPECT_NEAR(vekDistance12(p, p, nullptr, 4), 1.0f, 1e-6);
    EXPECT_EQ(vekDistance11(p, p, nullptr, 4), 0.0f);
    EXPECT_EQ(vekDistance10(p, p, nullptr, 4), 0.0f);

    // Pearson correlation of exactly related vectors: distance 8 is 0 for r = 1 and r = -1.
    float a[4] = {1, 2, 3, 4}, b[4] = {2, 4, 6, 8}, c[4] = {4, 3, 2, 1};
    EXPECT_NEAR(vekDistance8(a, b, nullptr, 4), 0.0f, 1e-6);
    EXPECT_NEAR(vekDistance8(a, c, nullptr, 4), 0.0f, 1e-6);
    EXPECT_NEAR(vekDistance9(a, b, nullptr, 4), 0.0f, 1e-5);

    // Weights: distance 3 with all weights 2 is the squared Euclidean distance.
    float two[2] = {2, 2};
    // The weights act as exponents on the absolute differences, not as factors: 3^2 + 4^2 = 25,
    // where factors would give 2 * 3 + 2 * 4 = 14.
    EXPECT_EQ(vekDistance3(f1, f2, two, 2), 25.0f);
    EXPECT_EQ(vekSquaredEuclideanDistance(f1, f2, 2), 25.0f);
    EXPECT_EQ(vekEuclideanDistance(f1, f2, 2), 5.0f);
    // The L1 norm is averaged over the features, (3 + 4) / 2 = 3.5, and takes null weights. With
    // zero features it must return 0 rather than divide by the count.
    EXPECT_EQ(vekL1Norm(f1, f2, nullptr, 2), 3.5f);

    // No features.
    EXPECT_EQ(vekDistance1(f1, f2, alpha, 0), 0.0f);
    // A negative feature count is treated like an empty vector.
    EXPECT_EQ(vekDistance3(f1, f2, alpha, -1), 0.0f);
    EXPECT_EQ(vekDistance6(f1, f2, alpha, 0), 0.5f);
    // This test installs no Minkowski table, so function 7 must return for zero features before it
    // needs one.
    EXPECT_EQ(vekDistance7(f1, f2, alpha, 0), 0.0f);
    EXPECT_EQ(vekDistance10(f1, f2, alpha, 0), 0.0f);
    EXPECT_EQ(vekDistance11(f1, f2, alpha, 0), 0.0f);
    EXPECT_EQ(vekDistance12(f1, f2, alpha, 0), 0.0f);
    EXPECT_EQ(vekEuclideanDistance(f1, f2, 0), 0.0f);
    EXPECT_EQ(vekL1Norm(f1, f2, alpha, 0), 0.0f);
}

TEST(Distances, SelectionByNumber) {
    DataSet Z(vekCreateDataSet(1, 1));
    vekArcWeightFun expected[12] = {vekDistance1, vekDistance2, vekDistance3,  vekDistance4,
                                    vekDistance5, vekDistance6, vekDistance7,  vekDistance8,
                                    vekDistance9, vekDistance10, vekDistance11, vekDistance12};
    for (int k = 1; k <= 12; k++) {
        vekSetDistanceFunction(Z.get(), k);
        EXPECT_EQ(Z->function_number, k);
        EXPECT_EQ(Z->vekArcWeight, expected[k - 1]);
    }
    // These are the numbers just outside the valid range 1 to 12. The loop above leaves function
    // 12 selected, so the 13 case shows a real switch back to function 1, with number and pointer
    // changed together.
    for (int bad : {13, 0}) {
        const std::string out = stdoutOf([&] { vekSetDistanceFunction(Z.get(), bad); });
        EXPECT_EQ(Z->function_number, 1);
        EXPECT_EQ(Z->vekArcWeight, &vekDistance1);
        char text[200];
        std::snprintf(text, sizeof text, "Function number %02d is invalid. Distance function 01 will be used instead.",
                      bad);
        // Searching for the text lets the output hold other characters around it, such as a line
        // end. The number is padded to two digits, so 0 appears as 00.
        EXPECT_NE(out.find(text), std::string::npos) << out;
    }
}

TEST(Distances, MinkowskiTableAndDistance7) {
    MinkowskiGuard guard;
    float f1[1] = {0}, f2[1] = {0.5f}, far[1] = {3}, w[1] = {1};
    vekDestroyMinkowskiTable(); // nothing installed: nothing happens
    // Unlike the zero-feature case, a single feature already makes the missing table a fatal
    // error.
    EXPECT_EQ(fatalOf([&] { vekDistance7(f1, f2, w, 1); }), "vekDistance7: Minkowski table is not set");
    EXPECT_EQ(fatalOf([] { vekSetMinkowskiTable(2, 0.0f); }), "vekSetMinkowskiTable: Invalid exponential factor");
    // A positive exponent can still be refused when it is too small, so the check is not merely
    // for values above zero.
    EXPECT_EQ(fatalOf([] { vekSetMinkowskiTable(2, 1e-7f); }), "vekSetMinkowskiTable: Invalid exponential factor");
    EXPECT_EQ(fatalOf([] { vekSetMinkowskiTable(0, 2.0f); }), "vekSetMinkowskiTable: Invalid resolution: 0 < 1");
    // Resolution 2 gives 2 * 2 + 1 = 5 entries for the points -1, -0.5, 0, 0.5 and 1, each raised
    // in absolute value to the exponent 2.
    vekSetMinkowskiTable(2, 2.0f);
    ASSERT_NE(vekMinkowski, nullptr);
    EXPECT_EQ(vekMinkowski->n, 5);
    EXPECT_EQ(std::vector<float>(vekMinkowski->val, vekMinkowski->val + 5),
              (std::vector<float>{1, 0.25f, 0, 0.25f, 1}));
    // The difference 0.5 times the resolution 2 is one step from the middle entry, which holds
    // 0.25.
    EXPECT_EQ(vekDistance7(f1, f2, w, 1), 0.25f);
    // Outside [-1, 1] the term the table would hold there: |6 / 2|^2.
    EXPECT_EQ(vekDistance7(f1, far, w, 1), 9.0f);
    EXPECT_EQ(vekDistance7(far, f1, w, 1), 9.0f);
    vekSetMinkowskiTable(4, 1.0f); // replaces the installed table
    EXPECT_EQ(vekMinkowski->n, 9);
    // Now 0.5 is two steps of a quarter, and the exponent 1 leaves it at 0.5. A leftover of the
    // old table would still give 0.25.
    EXPECT_EQ(vekDistance7(f1, f2, w, 1), 0.5f);
}

using Numbers = std::vector<int>;

// Every entry of a table equals the function on its pair, bit for bit.
void expectTableOfPairs(const vekDataSet *Z1, const vekDataSet *Z2, const vekDistanceTable *T) {
    ASSERT_EQ(T->nrows, Z1->nsamples);
    ASSERT_EQ(T->ncols, Z2->nsamples);
    // Identity is decided by the pointer, not by equal contents. Only a set paired with itself
    // gets the zero diagonal and the mirrored lower triangle.
    const bool same = Z1 == Z2;
    for (int i = 0; i < Z1->nsamples; i++) {
        for (int j = 0; j < Z2->nsamples; j++) {
            float expected;
            if (same && i == j) {
                expected = 0.0f;
            } else if (same && j < i) {
                // Below the diagonal the arguments are swapped, because the entry is a copy of the
                // one above it. Calling the function in the order i, j could differ in the last
                // bits or, for an asymmetric function, in value.
                expected = Z1->vekArcWeight(Z1->sample[j].feat, Z1->sample[i].feat, Z1->alpha, Z1->nfeats);
            } else {
                expected = Z1->vekArcWeight(Z1->sample[i].feat, Z2->sample[j].feat, Z1->alpha, Z1->nfeats);
            }
            const float got = T->distance_table[i][j];
            // Comparing bytes also tells 0 from -0 and accepts equal NaN patterns, which == would
            // not do.
            if (std::memcmp(&got, &expected, sizeof got) != 0) {
                ADD_FAILURE() << "function " << Z1->function_number << " entry " << i << "," << j << ": " << got
                              << " instead of " << expected;
                // Stopping at the first mismatch keeps one broken function from flooding the log.
                return;
            }
        }
    }
}

TEST(DistanceTables, EveryEntryIsItsPairBitForBit) {
    MinkowskiGuard guard;
    // The loop below reaches function 7, which ends fatally without an installed table.
    vekSetMinkowskiTable(100, 1.5f);
    // Enough pairs for several threads, and column counts that leave partial lane groups.
    DataSet A = randomDataSet(70, 13, 1);
    DataSet B = randomDataSet(37, 13, 2);
    // Uneven weights, from 0.5 to 1.7, expose a table that pairs a weight with the wrong feature.
    // Only the first set's weights and function enter the expected values, so B keeps its own.
    for (int k = 0; k < 13; k++) A->alpha[k] = 0.5f + 0.1f * static_cast<float>(k);
    for (int number = 1; number <= 12; number++) {
        vekSetDistanceFunction(A.get(), number);
        Table T(vekCompDistanceTable(A.get(), B.get()));
        expectTableOfPairs(A.get(), B.get(), T.get());
        Table S(vekCompDistanceTable(A.get(), A.get()));
        expectTableOfPairs(A.get(), A.get(), S.get());
    }
}

TEST(DistanceTables, ResultsDoNotDependOnTheThreadCount) {
    DataSet A = randomDataSet(300, 24, 3);
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    Table one(vekCompDistanceTable(A.get(), A.get()));
    Table eone(vekCompEuclDistanceTable(A.get(), A.get()));
    omp_set_num_threads(4);
    Table four(vekCompDistanceTable(A.get(), A.get()));
    Table efour(vekCompEuclDistanceTable(A.get(), A.get()));
    // The thread count outlives this test, so it is restored before the assertions, which may
    // return early.
    omp_set_num_threads(saved);
    for (int i = 0; i < 300; i++) {
        ASSERT_EQ(std::memcmp(one->distance_table[i], four->distance_table[i], 300 * sizeof(float)), 0) << i;
        ASSERT_EQ(std::memcmp(eone->distance_table[i], efour->distance_table[i], 300 * sizeof(float)), 0) << i;
    }
}

// Distance from f1 to f2 that is not symmetric: the sum of (f2 - f1) over the features.
float signedSum(float *f1, float *f2, float *, int n) {
    float s = 0;
    for (int i = 0; i < n; i++) s += f2[i] - f1[i];
    return s;
}

TEST(DistanceTables, SameSetTableTakesTheUpperTriangleOfACallersFunction) {
    DataSet Z = dataSetOf({{0}, {1}, {3}}, 1);
    // The pointer is set directly because selection by number only reaches the twelve built-in
    // functions, and 0 names none of them.
    Z->vekArcWeight = signedSum;
    Z->function_number = 0;
    Table T(vekCompDistanceTable(Z.get(), Z.get()));
    // Entry (0, 2) is 3 - 0 = 3 and is copied to (2, 0), where a direct call would give -3.
    const float expected[3][3] = {{0, 1, 3}, {1, 0, 2}, {3, 2, 0}};
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) EXPECT_EQ(T->distance_table[i][j], expected[i][j]) << i << "," << j;
    }
    DataSet other = dataSetOf({{1}}, 1);
    Table U(vekCompDistanceTable(Z.get(), other.get()));
    // Two different sets have no triangle to mirror, so the sign survives: 1 - 3 = -2.
    EXPECT_EQ(U->distance_table[2][0], -2.0f);

    DataSet wide(vekCreateDataSet(2, 2));
    EXPECT_EQ(fatalOf([&] { vekCompDistanceTable(Z.get(), wide.get()); }),
              "vekCompDistanceTable: Different number of features.");
    // The error raised inside the distance function must come through the table builder with its
    // own message.
    vekSetDistanceFunction(Z.get(), 7);
    EXPECT_EQ(fatalOf([&] { vekCompDistanceTable(Z.get(), Z.get()); }), "vekDistance7: Minkowski table is not set");
}

TEST(DistanceTables, EuclideanTableByMatrixProducts) {
    DataSet A = randomDataSet(50, 9, 4, -2.0f, 3.0f);
    DataSet B = randomDataSet(23, 9, 5, -2.0f, 3.0f);
    // Duplicates of a sample: the radicand rounds near zero and must not become NaN.
    std::memcpy(B->sample[3].feat, A->sample[7].feat, 9 * sizeof(float));
    std::memcpy(A->sample[8].feat, A->sample[7].feat, 9 * sizeof(float));
    Table T(vekCompEuclDistanceTable(A.get(), B.get()));
    for (int i = 0; i < 50; i++) {
        for (int j = 0; j < 23; j++) {
            const float d = vekEuclideanDistance(A->sample[i].feat, B->sample[j].feat, 9);
            EXPECT_FALSE(std::isnan(T->distance_table[i][j]));
            // Near zero the square root magnifies the rounding of |a|^2 + |b|^2 - 2ab.
            EXPECT_NEAR(T->distance_table[i][j], d, d < 0.1f ? 1e-2f : 1e-4f) << i << "," << j;
        }
    }
    Table S(vekCompEuclDistanceTable(A.get(), A.get()));
    for (int i = 0; i < 50; i++) {
        EXPECT_EQ(S->distance_table[i][i], 0.0f);
        // Symmetry is required exactly, without the tolerance used against the direct distance.
        for (int j = 0; j < 50; j++) EXPECT_EQ(S->distance_table[i][j], S->distance_table[j][i]);
    }
    // Samples 7 and 8 are equal, so this is the near-zero case away from the diagonal.
    EXPECT_FALSE(std::isnan(S->distance_table[7][8]));

    DataSet empty(vekCreateDataSet(0, 9));
    Table E(vekCompEuclDistanceTable(empty.get(), A.get()));
    // An empty first set is no error: the table has no rows but keeps its column count.
    EXPECT_EQ(E->nrows, 0);
    EXPECT_EQ(E->ncols, 50);
}

TEST(DistanceTables, FileRoundTripAndRefusals) {
    ScratchDir dir;
    Table T(vekCreateDistanceTable(2, 3));
    for (int r = 0; r < 2; r++) {
        // The values 0.5 to 5.5 are exact in a float, so the later checks can compare without
        // tolerance.
        for (int c = 0; c < 3; c++) T->distance_table[r][c] = static_cast<float>(r * 3 + c) + 0.5f;
    }
    const std::string path = dir / "table.bin";
    vekWriteDistanceTable(T.get(), path.c_str());
    const std::string bytes = vek::test::readFile(path);
    // Two 4-byte counts and six 4-byte values make 8 + 24 = 32 bytes, with no other header or
    // padding.
    ASSERT_EQ(bytes.size(), 32u);
    int32_t counts[2];
    std::memcpy(counts, bytes.data(), 8);
    EXPECT_EQ(counts[0], 2);
    EXPECT_EQ(counts[1], 3);
    Table back(vekReadDistanceTable(path.c_str()));
    ASSERT_EQ(back->nrows, 2);
    ASSERT_EQ(back->ncols, 3);
    EXPECT_EQ(back->distance_table[1][2], 5.5f);

    EXPECT_EQ(stdoutOf([&] { vekPrintDistanceTable(back.get()); }),
              "\n0.50000 1.50000 2.50000 \n3.50000 4.50000 5.50000 \n");

    // Each content must be refused with the same message, whether the values run short or the
    // counts themselves are impossible. The explicit length 8 keeps the zero bytes inside the
    // literals, which would otherwise end the string.
    const struct {
        const char *name;
        std::string content;
    } bad[] = {
        {"cut after 20 bytes", bytes.substr(0, 20)},
        {"counts only half there", bytes.substr(0, 6)},
        {"negative rows", std::string("\xff\xff\xff\xff\x01\0\0\0", 8)},
        {"huge claim", std::string("\xff\xff\xff\x7f\xff\xff\xff\x7f", 8) + bytes.substr(8)},
        {"rows without columns", std::string("\xff\xff\xff\x7f\0\0\0\0", 8)},
    };
    for (const auto &b : bad) {
        vek::test::writeFile(dir / "bad.bin", b.content);
        EXPECT_EQ(fatalOf([&] { vekReadDistanceTable((dir / "bad.bin").c_str()); }),
                  "vekReadDistanceTable: Reading error")
            << b.name;
    }
    EXPECT_EQ(fatalOf([&] { vekReadDistanceTable((dir / "missing.bin").c_str()); }),
              "vekReadDistanceTable: Cannot open file " + (dir / "missing.bin"));
    EXPECT_EQ(fatalOf([&] { vekWriteDistanceTable(T.get(), (dir / "no/such/dir.bin").c_str()); }),
              "vekWriteDistanceTable: Cannot open file " + (dir / "no/such/dir.bin") + ": No such file or directory");
    // This Linux device opens normally and refuses the data, so the failure comes after the open
    // check. With buffered output, so few bytes may fail only when flushed or closed, and that
    // result has to be checked as well.
    EXPECT_EQ(fatalOf([&] { vekWriteDistanceTable(T.get(), "/dev/full"); }),
              "vekWriteDistanceTable: Cannot write file /dev/full: No space left on device");

    vekDistanceTable *none = nullptr;
    // Both a pointer to a null table and a null pointer itself must be accepted without effect.
    vekDestroyDistanceTable(&none);
    vekDestroyDistanceTable(nullptr);
    EXPECT_EQ(vekDist, nullptr); // nothing installs the global table
}

} // namespace

} // namespace dataset_distances
