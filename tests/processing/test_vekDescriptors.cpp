// Feature vectors and their labelled records.
#include <cstdio>
#include <cstring>
#include <vector>

#include "vekDescriptors.h"
#include "vek_test.hpp"

namespace descriptors {

namespace {

using vek::test::fatalOf;

// Destroying takes the address of the pointer and sets the pointer to null, so the second destroy
// below receives the address of a null pointer and the third a null address; both have to return
// quietly.
TEST(Features, RecordsAreZeroedAndDestroyAcceptsNullAndZeroFilled) {
    vekFeatures *f = vekCreateFeatures(3);
    ASSERT_EQ(f->n, 3);
    EXPECT_EQ(f->val[0] + f->val[1] + f->val[2], 0.0f);
    vekDestroyFeatures(&f);
    EXPECT_EQ(f, nullptr);
    vekDestroyFeatures(&f);
    vekDestroyFeatures(nullptr);
    // With all bytes zero, n is 0, a state the create call above does not produce; destroy has to
    // release such a record too.
    vekFeatures *zero = static_cast<vekFeatures *>(std::calloc(1, sizeof(vekFeatures)));
    vekDestroyFeatures(&zero);
    EXPECT_EQ(fatalOf([] { vekCreateFeatures(-1); }), "vekCreateFeatures: Cannot allocate memory space");
}

TEST(Features, ALabelledRecordIsTwoIntegersThenTheFloats) {
    vekFeatures *f = vekCreateFeatures(2);
    f->val[0] = 1.5f;
    f->val[1] = 2.5f;
    std::FILE *fp = std::tmpfile();
    ASSERT_NE(fp, nullptr);
    vekWriteFeaturesInFile(f, 7, fp);
    vekWriteFeaturesInFile(f, -3, fp); // appended after the first
    // A record of two values takes 16 bytes, two 4-byte integers and two 4-byte floats, so two
    // records end at 32.
    ASSERT_EQ(std::ftell(fp), 32);
    // C requires a repositioning call between writing and reading the same stream.
    std::rewind(fp);
    unsigned char bytes[32];
    ASSERT_EQ(std::fread(bytes, 1, 32, fp), 32u);
    std::int32_t head[2];
    float values[2];
    std::memcpy(head, bytes, 8);
    std::memcpy(values, bytes + 8, 8);
    EXPECT_EQ(head[0], 0);
    EXPECT_EQ(head[1], 7);
    EXPECT_EQ(values[0], 1.5f);
    EXPECT_EQ(values[1], 2.5f);
    // The second record starts at offset 16, and its label is the second integer.
    std::memcpy(head, bytes + 16, 8);
    EXPECT_EQ(head[1], -3);
    EXPECT_EQ(fatalOf([&] { vekWriteFeaturesInFile(nullptr, 1, fp); }),
              "vekWriteFeaturesInFile: Features is NULL");
    EXPECT_EQ(fatalOf([&] { vekWriteFeaturesInFile(f, 1, nullptr); }), "vekWriteFeaturesInFile: File is NULL");
    std::fclose(fp);
    // A stream open for reading only takes no record.
    std::FILE *ro = std::fopen("/dev/null", "rb");
    ASSERT_NE(ro, nullptr);
    // The tail is the system's text for EBADF, the error set by writing to a stream opened for
    // reading.
    EXPECT_EQ(fatalOf([&] { vekWriteFeaturesInFile(f, 1, ro); }),
              "vekWriteFeaturesInFile: Writing Error: feats->val: Bad file descriptor");
    std::fclose(ro);
    vekDestroyFeatures(&f);
}

} // namespace

} // namespace descriptors
