/*
 * Exercises vekTensor through its C functions: creation, flat indexing, reshaping, slicing, CSV
 * files and products. Several tests fill a small tensor with values that equal or encode their
 * positions, so a wrong stride or offset shows up as a wrong number. Refusals are checked by
 * comparing the whole message that fatalOf returns, in places with stdoutOf around it to catch
 * what was printed before the stop. Tensors with their own storage are mostly held in an owning
 * pointer, while views on a caller's buffer stay in raw pointers and are released with
 * vekDestroyTensorPointer.
 */
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/file_helpers.hpp"
#include "vekTensor.h"
#include "vek_test.hpp"

namespace tensors {

using namespace vek::test;

namespace {

// Lets std::unique_ptr release a tensor through the C destructor. That function takes the address
// of a pointer and nulls it, so here it clears only the parameter T.
struct TensorFree {
    void operator()(vekTensor *T) const { vekDestroyTensor(&T); }
};
using Tensor = std::unique_ptr<vekTensor, TensorFree>;

std::vector<int> dims(const vekTensor *T) { return std::vector<int>(T->dimension, T->dimension + T->ndimension); }
// A stride is the product of the extents after its dimension: shape (2, 3, 4) gives 12, 4, 1.
std::vector<int> strides(const vekTensor *T) {
    return std::vector<int>(T->accDimension, T->accDimension + T->ndimension);
}
// Flat order only, so tensors of different shapes can compare equal here; check dims as well where
// the shape matters.
std::vector<float> values(const vekTensor *T) { return std::vector<float>(T->val, T->val + T->n); }

// A (2, 3, 4) tensor holding 0, 1, ..., 23 in memory order.
Tensor counting234() {
    Tensor T(vekCreateTensor(3, 2, 3, 4));
    for (long i = 0; i < T->n; i++) T->val[i] = static_cast<float>(i);
    return T;
}


} // namespace

TEST(Tensor, ShapeStridesAndFlatIndices) {
    Tensor T = counting234();
    EXPECT_EQ(dims(T.get()), (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(strides(T.get()), (std::vector<int>{12, 4, 1}));
    EXPECT_EQ(T->n, 24);
    EXPECT_TRUE(T->allocated);
    // With strides 12, 4, 1 the index (1, 2, 3) is 1 * 12 + 2 * 4 + 3 = 23, the last element.
    EXPECT_EQ(vekGetTensorIndex(T.get(), 3, 1, 2, 3), 23);
    EXPECT_EQ(vekGetTensorIndexDebug(T.get(), 3, 1, 2, 3), 23);
    const int at[] = {1, 2, 3};
    EXPECT_EQ(vekGetTensorIndexWithDimArray(T.get(), at), 23);
    // Takes no index count and yields the element itself: 12 + 0 + 2 = 14, and the fill makes
    // value and position the same.
    EXPECT_EQ(vekTensorElem(T.get(), 1, 0, 2), 14.0f);
    // The unchecked form reads exactly the arguments it is told of, summing over the dimensions.
    EXPECT_EQ(vekGetTensorIndex(T.get(), 2, 1, 2), 20);
    // The count exceeds the three dimensions, so 99 adds nothing; with a count of 2 above, the sum
    // stops at 12 + 8 = 20.
    EXPECT_EQ(vekGetTensorIndex(T.get(), 4, 1, 2, 3, 99), 23);

    const int fromArray[] = {2, 3, 4};
    Tensor U(vekCreateTensorWithDimArray(3, fromArray));
    EXPECT_EQ(strides(U.get()), strides(T.get()));
    // New tensors start out zeroed, which callers may rely on.
    EXPECT_EQ(values(U.get()), std::vector<float>(24, 0.0f));
}

TEST(Tensor, CopiesAndBufferViews) {
    Tensor T = counting234();
    Tensor C(vekCreateTensorCopy(T.get()));
    EXPECT_NE(C->val, T->val);
    EXPECT_EQ(values(C.get()), values(T.get()));
    EXPECT_EQ(dims(C.get()), dims(T.get()));
    EXPECT_EQ(strides(C.get()), strides(T.get()));

    std::vector<float> buffer = {1, 2, 3, 4, 5, 6};
    // Kept out of the Tensor alias because the vector owns the storage, and the alias would call
    // vekDestroyTensor instead of the destructor meant for views.
    vekTensor *P = vekCreateTensorPointer(buffer.data(), 2, 3, 2);
    EXPECT_EQ(P->val, buffer.data());
    // The flag is set for a view too, so it does not tell who owns val.
    EXPECT_TRUE(P->allocated);
    EXPECT_EQ(vekTensorElem(P, 2, 1), 6.0f);
    vekDestroyTensorPointer(&P);
    EXPECT_EQ(P, nullptr);
    EXPECT_EQ(buffer[5], 6.0f); // the caller's buffer survives

    const int shape[] = {6};
    // A view may be made before there is a buffer: the shape is set and val stays null.
    P = vekCreateTensorPointerWithDimArray(nullptr, 1, shape);
    EXPECT_EQ(P->val, nullptr);
    vekDestroyTensorPointer(&P);

    // Both destructors must accept a null argument as well as a pointer that is already null, so
    // cleanup code needs no checks.
    vekTensor *none = nullptr;
    vekDestroyTensor(&none);
    vekDestroyTensor(nullptr);
    vekDestroyTensorPointer(&none);
    vekDestroyTensorPointer(nullptr);
    // A struct of zero bytes has no shape and no values, yet destroying it must work and null the
    // pointer.
    vekTensor *zeroed = static_cast<vekTensor *>(std::calloc(1, sizeof(vekTensor)));
    vekDestroyTensor(&zeroed);
    EXPECT_EQ(zeroed, nullptr);
}

TEST(Tensor, ShapesThatCannotBeIndexedAreRefused) {
    EXPECT_EQ(fatalOf([] { vekCreateTensor(0); }), "vekCreateTensor: Tensors need at least one dimension (0 given)");
    EXPECT_EQ(fatalOf([] { vekCreateTensor(2, 3, -1); }), "vekCreateTensor: Invalid extent -1 in dimension 1");
    // 65536 * 32768 is 2147483648, one more than the largest int.
    EXPECT_EQ(fatalOf([] { vekCreateTensor(2, 65536, 32768); }),
              "vekCreateTensor: Tensor of shape (65536, 32768) is too large: flat indices are limited to 2147483647");
    // No element, but a stride past the flat indices.
    EXPECT_EQ(fatalOf([] { vekCreateTensor(3, 0, 65536, 65536); }),
              "vekCreateTensor: Tensor of shape (0, 65536, 65536) is too large: flat indices are limited to "
              "2147483647");
    // A zero extent is legal as long as the strides fit: the tensor has no elements but keeps its
    // strides of 5 and 1.
    Tensor E(vekCreateTensor(2, 0, 5));
    EXPECT_EQ(E->n, 0);
    EXPECT_EQ(strides(E.get()), (std::vector<int>{5, 1}));
    Tensor T = counting234();
    // The extent matches the 24 elements, so only the dimension count of 0 can cause the refusal.
    const int none[] = {24};
    EXPECT_EQ(fatalOf([&] { vekReshapeTensorWithDimArray(T.get(), 0, none); }),
              "vekReshapeTensor: Tensors need at least one dimension (0 given)");
}

// Reshaping works in place: extents and strides change, the values keep their flat positions, and
// the element counts must agree.
TEST(Tensor, ReshapeKeepsFlatOrderOrStops) {
    Tensor T = counting234();
    const std::vector<float> before = values(T.get());
    vekReshapeTensor(T.get(), 2, 6, 4);
    EXPECT_EQ(dims(T.get()), (std::vector<int>{6, 4}));
    EXPECT_EQ(strides(T.get()), (std::vector<int>{4, 1}));
    EXPECT_EQ(values(T.get()), before);
    // The last element is now 5 * 4 + 3 = 23.
    EXPECT_EQ(vekTensorElem(T.get(), 5, 3), 23.0f);
    const int back[] = {2, 3, 4};
    vekReshapeTensorWithDimArray(T.get(), 3, back);
    EXPECT_EQ(vekTensorElem(T.get(), 1, 2, 3), 23.0f);

    std::string fatal;
    // 5 * 5 is 25, not 24. The shapes go to stdout before the stop, so stdoutOf has to enclose
    // fatalOf, and the message is carried out through the captured string.
    const std::string out = stdoutOf([&] { fatal = fatalOf([&] { vekReshapeTensor(T.get(), 2, 5, 5); }); });
    EXPECT_EQ(out, "From shape = (2, 3, 4) to shape = (5, 5)\n");
    EXPECT_EQ(fatal, "vekReshapeTensor: Invalid dimension for tensor with 24 elements.\n");
    // A refused reshape must leave the old shape in place.
    EXPECT_EQ(dims(T.get()), (std::vector<int>{2, 3, 4}));
}

TEST(Tensor, CheckedIndexReportsPositionAndShape) {
    Tensor T = counting234();
    // The cases are too few indices, an index equal to its extent (3 in a dimension of 3, the
    // first one out of range) and a negative index. The message names the offending dimension,
    // counted from 0.
    struct Case {
        std::vector<int> index;
        std::string out, fatal;
    } cases[] = {
        {{1, 2}, "Position = 1 2 \nShape = 2 3 4 \n", "vekTensorElem: Invalid Index. Dimension mismatch"},
        {{1, 3, 0}, "Position = 1 3 0 \nShape = 2 3 4 \n", "vekTensorElem: Invalid Index. 1th dimension = 3"},
        {{-1, 0, 0}, "Position = -1 0 0 \nShape = 2 3 4 \n", "vekTensorElem: Invalid Index. 0th dimension = -1"},
    };
    for (const Case &c : cases) {
        std::string fatal;
        const std::string out = stdoutOf([&] {
            fatal = fatalOf([&] {
                // The function is variadic, so the indices cannot be passed as a vector; the count
                // must match the arguments written out.
                if (c.index.size() == 2) vekGetTensorIndexDebug(T.get(), 2, c.index[0], c.index[1]);
                else vekGetTensorIndexDebug(T.get(), 3, c.index[0], c.index[1], c.index[2]);
            });
        });
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(fatal, c.fatal);
    }
}

TEST(Tensor, ShapeText) {
    Tensor T = counting234();
    Tensor S(vekCreateTensor(1, 7));
    // The returned string belongs to the caller, so it is copied before being freed.
    const auto text = [](const vekTensor *t) {
        char *s = vekTensorDimStr(t);
        std::string r(s);
        std::free(s);
        return r;
    };
    EXPECT_EQ(text(T.get()), "(2, 3, 4)");
    EXPECT_EQ(text(S.get()), "(7)");
    EXPECT_EQ(text(nullptr), "()");
    EXPECT_EQ(stdoutOf([&] { vekPrintTensorDim(T.get()); }), "(2, 3, 4)\n");
    // Without a tensor the output has no newline, unlike the line above.
    EXPECT_EQ(stdoutOf([] { vekPrintTensorDim(nullptr); }), "()");
}

TEST(Tensor, SlicesCopyBoxesAndDropLeadingOnes) {
    Tensor T(vekCreateTensor(2, 2, 3));
    for (long i = 0; i < 6; i++) T->val[i] = static_cast<float>(10 * (i / 3) + i % 3); // element (r, c) = 10 r + c
    // Builds the array of row pointers the C function expects, one {start, end} pair per dimension
    // with end excluded. The pointers lead into the by-value ranges, which live until the call
    // returns.
    const auto slice = [&](const vekTensor *src, std::vector<std::vector<int>> ranges) {
        std::vector<int *> rows;
        for (auto &r : ranges) rows.push_back(r.data());
        return Tensor(vekSliceTensor(src, rows.data()));
    };
    Tensor box = slice(T.get(), {{0, 2}, {1, 3}});
    EXPECT_EQ(dims(box.get()), (std::vector<int>{2, 2}));
    EXPECT_EQ(values(box.get()), (std::vector<float>{1, 2, 11, 12}));
    // The box is (1, 3); its leading extent of 1 is dropped, leaving (3).
    Tensor row = slice(T.get(), {{1, 2}, {0, 3}});
    EXPECT_EQ(dims(row.get()), (std::vector<int>{3}));
    EXPECT_EQ(values(row.get()), (std::vector<float>{10, 11, 12}));
    // The box is (1, 1), but one dimension has to remain, so the result is (1) and not an empty
    // shape.
    Tensor one = slice(T.get(), {{1, 2}, {2, 3}});
    EXPECT_EQ(dims(one.get()), (std::vector<int>{1}));
    EXPECT_EQ(values(one.get()), (std::vector<float>{12}));

    Tensor C = counting234();
    // Only leading ones are dropped, so the middle extent of 1 stays. The first value is 0 * 12 +
    // 1 * 4 + 1 = 5, and the second block starts 12 later at 17.
    Tensor inner = slice(C.get(), {{0, 2}, {1, 2}, {1, 4}});
    EXPECT_EQ(dims(inner.get()), (std::vector<int>{2, 1, 3}));
    EXPECT_EQ(values(inner.get()), (std::vector<float>{5, 6, 7, 17, 18, 19}));
    Tensor plane = slice(C.get(), {{1, 2}, {0, 3}, {0, 4}});
    EXPECT_EQ(dims(plane.get()), (std::vector<int>{3, 4}));
    EXPECT_EQ(plane->val[0], 12.0f);

    struct Bad {
        std::vector<std::vector<int>> ranges;
        std::string fatal;
    } bad[] = {
        {{{0, 2}, {1, 1}},
         "vekSliceTensor: Invalid range [1, 1) in dimension 1 of extent 3: a slice takes 0 <= start < end <= extent"},
        {{{0, 3}, {0, 3}},
         "vekSliceTensor: Invalid range [0, 3) in dimension 0 of extent 2: a slice takes 0 <= start < end <= extent"},
        {{{-1, 1}, {0, 3}},
         "vekSliceTensor: Invalid range [-1, 1) in dimension 0 of extent 2: a slice takes 0 <= start < end <= extent"},
    };
    for (auto &b : bad) EXPECT_EQ(fatalOf([&] { slice(T.get(), b.ranges); }), b.fatal);
}

TEST(Tensor, CsvPairRoundTrip) {
    ScratchDir dir;
    const std::string valuesFile = dir.path() + "/t.csv", shapeFile = dir.path() + "/t_dims.csv";
    Tensor T(vekCreateTensor(2, 2, 3));
    // Values are written with six decimals, so 1e-7 comes back as 0, while the others survive
    // exactly.
    const float v[] = {1.5f, -2.25f, 0.0f, 3.0f, 1e-7f, 123456.5f};
    std::copy(v, v + 6, T->val);
    vekWriteTensorCsv(T.get(), valuesFile.c_str(), shapeFile.c_str(), ',');
    EXPECT_EQ(readFile(shapeFile), "2\n3\n");
    EXPECT_EQ(readFile(valuesFile), "1.500000\n-2.250000\n0.000000\n3.000000\n0.000000\n123456.500000\n");
    Tensor R(vekReadTensorCsv(valuesFile.c_str(), shapeFile.c_str(), ','));
    EXPECT_EQ(dims(R.get()), (std::vector<int>{2, 3}));
    EXPECT_EQ(strides(R.get()), (std::vector<int>{3, 1}));
    EXPECT_EQ(values(R.get()), (std::vector<float>{1.5f, -2.25f, 0.0f, 3.0f, 0.0f, 123456.5f}));
    EXPECT_TRUE(R->allocated);

    // A first value that reads like a column name is still a value.
    T->val[0] = NAN;
    T->val[1] = INFINITY;
    vekWriteTensorCsv(T.get(), valuesFile.c_str(), shapeFile.c_str(), ';');
    Tensor S(vekReadTensorCsv(valuesFile.c_str(), shapeFile.c_str(), ';'));
    // NaN never equals itself, so EXPECT_EQ could not check this.
    EXPECT_TRUE(std::isnan(S->val[0]));
    EXPECT_EQ(S->val[1], INFINITY);
    EXPECT_EQ(S->val[5], 123456.5f);
}

TEST(Tensor, CsvPairsThatDoNotDescribeATensorAreRefused) {
    ScratchDir dir;
    const std::string valuesFile = dir.path() + "/v.csv", shapeFile = dir.path() + "/d.csv";
    // Writes both files and returns the fatal message, or an empty string when the pair is read
    // successfully, as for "1\n2\n" with shape "2\n".
    const auto read = [&](const std::string &v, const std::string &d) {
        writeFile(valuesFile, v);
        writeFile(shapeFile, d);
        return fatalOf([&] {
            vekTensor *T = vekReadTensorCsv(valuesFile.c_str(), shapeFile.c_str(), ',');
            vekDestroyTensor(&T);
        });
    };
    EXPECT_EQ(read("1\n2\n3\n", "2\n2\n"),
              "vekReadTensorCsv: " + valuesFile + " holds 3 values but the shape (2, 2) of " + shapeFile + " needs 4");
    EXPECT_EQ(read("1\n", "x\n"), "vekReadTensorCsv: Invalid extent \"x\" in " + shapeFile);
    EXPECT_EQ(read("1\n2\n", "2\n"), "");
    EXPECT_EQ(read("1\nabc\n", "2\n"), "vekReadTensorCsv: Invalid value \"abc\" in " + valuesFile);
    EXPECT_EQ(read("", ""), "vekReadTensorCsv: Tensors need at least one dimension (0 given)");
    EXPECT_EQ(read("", "-2\n"), "vekReadTensorCsv: Invalid extent -2 in dimension 0");
    // The number does not fit an int, so it is quoted as text, while -2 above parses and is
    // refused as an extent.
    EXPECT_EQ(read("", "99999999999\n"), "vekReadTensorCsv: Invalid extent \"99999999999\" in " + shapeFile);
    // The values file still exists from the calls above, so the message can only be about the
    // shape file.
    const std::string missing = dir.path() + "/none.csv";
    EXPECT_EQ(fatalOf([&] { vekReadTensorCsv(valuesFile.c_str(), missing.c_str(), ','); }),
              "vekReadCSV: The CSV file pathname \"" + missing + "\" does not exists!");
}

TEST(Tensor, ProductsRefuseShapesThatDoNotFit) {
    // Shapes a and b are both valid alone; only their combination is refused. In the third case B
    // has 2 matrices, neither the 4 of A nor the 1 that is also accepted.
    struct Case {
        std::vector<int> a, b;
        std::string fatal;
    } cases[] = {
        {{3}, {4}, "Error in 1D tensor multiplication: dimension 0 in A and B must be equal (A.shape is (3) and "
                   "B.shape is (4))"},
        {{2, 3}, {2, 4}, "Error in 2D tensor multiplication: dimension 1 in A must be equal to dimension 0 in B "
                         "(A.shape is (2, 3) and B.shape is (2, 4))"},
        {{4, 2, 3}, {2, 3, 4}, "Error in 3D tensor multiplication: dimension 0 in B must be either equal to dimension "
                               "0 in A or equal to 1 (A.shape is (4, 2, 3) and B.shape is (2, 3, 4))"},
        {{4, 2, 3}, {4, 2, 4}, "Error in 3D tensor multiplication: dimension 2 in A must be equal to dimension 1 in B "
                               "(A.shape is (4, 2, 3) and B.shape is (4, 2, 4))"},
        {{2, 3}, {1, 3, 4}, "The number of dimensions of A must be equal or higher than the dimensions of B (A.shape "
                            "is (2, 3) and B.shape is (1, 3, 4))"},
        {{2, 3}, {3}, "The number of dimensions of B must be at least 2 when A has more than one (A.shape is (2, 3) "
                      "and B.shape is (3))"},
    };
    for (const Case &c : cases) {
        Tensor A(vekCreateTensorWithDimArray(static_cast<int>(c.a.size()), c.a.data()));
        Tensor B(vekCreateTensorWithDimArray(static_cast<int>(c.b.size()), c.b.data()));
        EXPECT_EQ(fatalOf([&] { vekMultTensors(A.get(), B.get()); }), "vekMultTensors: " + c.fatal);
    }
    // Zeroed and on the stack, so it must not be handed to a destructor; its shape prints as ().
    vekTensor empty{};
    Tensor A(vekCreateTensor(1, 3));
    EXPECT_EQ(fatalOf([&] { vekMultTensors(A.get(), &empty); }),
              "vekMultTensors: One of the tensors is empty (A.shape is (3) and B.shape is ())");
    EXPECT_EQ(fatalOf([&] { vekMultTensors(nullptr, A.get()); }), "vekMultTensors: Tensor A is NULL");
}

TEST(Tensor, ProductOfVectorsIsADotProduct) {
    Tensor A(vekCreateTensor(1, 3)), B(vekCreateTensor(1, 3));
    for (int i = 0; i < 3; i++) {
        A->val[i] = static_cast<float>(i + 1);
        B->val[i] = static_cast<float>(4 + i);
    }
    Tensor C(vekMultTensors(A.get(), B.get()));
    EXPECT_EQ(dims(C.get()), (std::vector<int>{1}));
    // 1 * 4 + 2 * 5 + 3 * 6 = 32, returned in a tensor of shape (1).
    EXPECT_EQ(C->val[0], 32.0f);
}

} // namespace tensors
