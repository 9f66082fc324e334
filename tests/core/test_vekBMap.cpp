#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vekBMap.h"
#include "vek_test.hpp"

namespace bit_maps {

using vek::test::fatalOf;

namespace {

class BMapFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = ::testing::TempDir() + "vek_bmap_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        for (const std::string &f : made) std::remove(f.c_str());
        std::remove(dir.c_str());
    }
    std::string path(const char *name) {
        made.push_back(dir + "/" + name);
        return made.back();
    }
    static std::string bytesOf(const std::string &file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void put(const std::string &file, const std::string &bytes) {
        std::ofstream(file, std::ios::binary) << bytes;
    }
    std::string dir;
    std::vector<std::string> made;
};

TEST(BMap, BitsBytesFillAndCopy) {
    struct Case {
        int n, nbytes;
    } sizes[] = {{0, 0}, {1, 1}, {8, 1}, {9, 2}, {10, 2}, {16, 2}, {17, 3}, {-4, 0}};
    for (const Case &c : sizes) {
        vekBMap *b = vekCreateBMap(c.n);
        EXPECT_EQ(b->n, c.n);
        EXPECT_EQ(b->nbytes, c.nbytes) << c.n;
        vekDestroyBMap(&b);
    }

    vekBMap *b = vekCreateBMap(10);
    vekBMapSet1(b, 9);
    EXPECT_EQ(b->val[0], 0x00);
    EXPECT_EQ(b->val[1], 0x02);
    EXPECT_TRUE(vekBMapValue(b, 9));
    EXPECT_FALSE(vekBMapValue(b, 8));
    vekBMapToggle(b, 0);
    vekBMapToggle(b, 9);
    EXPECT_EQ(b->val[0], 0x01);
    EXPECT_EQ(b->val[1], 0x00);
    vekBMapSet1(b, 7);
    vekBMapSet0(b, 0);
    EXPECT_EQ(b->val[0], 0x80);

    vekFillBMap(b, 3);
    EXPECT_EQ(b->val[0], 0xFF);
    EXPECT_EQ(b->val[1], 0xFF) << "the bits beyond n are filled too";
    vekBMap *c = vekCopyBMap(b);
    EXPECT_EQ(c->n, 10);
    EXPECT_NE(c->val, b->val);
    EXPECT_EQ(c->val[1], 0xFF);
    vekFillBMap(b, 0);
    EXPECT_EQ(b->val[0] | b->val[1], 0x00);
    EXPECT_EQ(c->val[0], 0xFF) << "the copy owns its bytes";
    vekDestroyBMap(&b);
    vekDestroyBMap(&c);
    EXPECT_EQ(b, nullptr);
    vekDestroyBMap(&b);
    vekDestroyBMap(nullptr);
}

TEST_F(BMapFiles, FileBytesAndRoundTrips) {
    vekBMap *b = vekCreateBMap(10);
    vekBMapSet1(b, 9);
    const std::string file = path("ten.bmap");
    vekWriteBMap(b, "%s/%s", dir.c_str(), "ten.bmap");
    EXPECT_EQ(bytesOf(file), std::string("10\n\x00\x02", 5));
    vekDestroyBMap(&b);

    // First data bytes that look like white space (0x0A is a line feed) are data.
    struct Case {
        int n;
        std::vector<unsigned char> bytes;
    } cases[] = {{16, {0x0A, 0x20}}, {3, {0x0D}}, {24, {0x0A, 0x0A, 0x09}}, {0, {}}};
    for (const Case &c : cases) {
        vekBMap *w = vekCreateBMap(c.n);
        for (size_t i = 0; i < c.bytes.size(); i++) w->val[i] = c.bytes[i];
        vekWriteBMap(w, "%s", path("ws.bmap").c_str());
        vekBMap *r = vekReadBMap("%s/ws.bmap", dir.c_str());
        EXPECT_EQ(r->n, c.n);
        ASSERT_EQ(r->nbytes, w->nbytes);
        EXPECT_EQ(std::vector<unsigned char>(r->val, r->val + r->nbytes), c.bytes) << c.n;
        vekDestroyBMap(&w);
        vekDestroyBMap(&r);
    }
}

TEST_F(BMapFiles, ReadAndWriteErrors) {
    struct Case {
        const char *name;
        std::string content;
        const char *expected;
    } cases[] = {
        {"short.bmap", std::string("16\n\x01", 4), "vekReadBMap: Error when reading the Bit Map Values"},
        {"nolf.bmap", "16", "vekReadBMap: Error when reading the Bit Map Size"},
        {"text.bmap", "abc\n\x01", "vekReadBMap: Error when reading the Bit Map Size"},
        {"empty.bmap", "", "vekReadBMap: Error when reading the Bit Map Size"},
        {"crlf.bmap", std::string("8\r\n\x01", 4), "vekReadBMap: Error when reading the Bit Map Size"},
        {"huge.bmap", "99999999999\n", "vekReadBMap: Error when reading the Bit Map Size"},
        {"negative.bmap", "-8\n", "vekReadBMap: Error when reading the Bit Map Size"},
        {"negative_past_int.bmap", "-2147483648\n", "vekReadBMap: Error when reading the Bit Map Size"},
        // The largest count over two bytes: refused without making a map of 256 MiB.
        {"unbacked.bmap", "2147483647\n\x01\x02", "vekReadBMap: Error when reading the Bit Map Values"},
    };
    for (const Case &c : cases) {
        const std::string file = path(c.name);
        put(file, c.content);
        EXPECT_EQ(fatalOf([&] { vekReadBMap("%s", file.c_str()); }), c.expected) << c.name;
    }
    const std::string missing = dir + "/missing.bmap";
    EXPECT_EQ(fatalOf([&] { vekReadBMap("%s", missing.c_str()); }),
              "vekReadBMap: Cannot open file: \"" + missing + "\"");
    EXPECT_EQ(fatalOf([] { vekReadBMap(nullptr); }), "vekReadBMap: Pathname is NULL");

    vekBMap *b = vekCreateBMap(4);
    EXPECT_EQ(fatalOf([] { vekWriteBMap(nullptr, "x"); }), "vekWriteBMap: Bit Map is NULL");
    EXPECT_EQ(fatalOf([&] { vekWriteBMap(b, nullptr); }), "vekWriteBMap: Pathname is NULL");
    const std::string noDir = dir + "/no/such/dir.bmap";
    EXPECT_EQ(fatalOf([&] { vekWriteBMap(b, "%s", noDir.c_str()); }),
              "vekWriteBMap: Cannot open file: \"" + noDir + "\": No such file or directory");
    // A failed write is not reported as success.
    EXPECT_EQ(fatalOf([&] { vekWriteBMap(b, "/dev/full"); }),
              "vekWriteBMap: Cannot write file /dev/full: No space left on device");
    vekDestroyBMap(&b);

    const std::string shortFile = dir + "/short.bmap";
    EXPECT_EXIT(vekReadBMap("%s", shortFile.c_str()), testing::ExitedWithCode(255),
                "Error in vekReadBMap: \nError when reading the Bit Map Values");
}

} // namespace

} // namespace bit_maps
