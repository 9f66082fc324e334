#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/file_helpers.hpp"
#include "vek_test.hpp"
#include "vekCompression.h"

namespace compression {

using vek::test::readFile;
using vek::test::ScratchDir;
using vek::test::stderrOf;

namespace {

// Writes raw bytes through a handle of the given mode.
void writeThrough(const std::string &path, bool use_gzip, const std::string &bytes) {
    vekGZipFile *fp = vekGZipOpen(path.c_str(), "wb", use_gzip);
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(vekGZipWrite(bytes.data(), 1, bytes.size(), fp), static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(vekGZipClose(&fp), 0);
}

} // namespace

TEST(GZip, RoundTripInBothModes) {
    ScratchDir dir;
    for (bool use_gzip : {true, false}) {
        SCOPED_TRACE(use_gzip ? "gzip" : "plain");
        const std::string path = dir / (use_gzip ? "data.gz" : "data.raw");
        const int values[] = {7, -1, 1 << 30};
        vekGZipFile *fp = vekGZipOpen(path.c_str(), "wb", use_gzip);
        ASSERT_NE(fp, nullptr);
        EXPECT_EQ(fp->use_gzip, use_gzip ? 1 : 0);
        EXPECT_EQ(fp->gz != nullptr, use_gzip);
        EXPECT_EQ(fp->file != nullptr, !use_gzip);
        EXPECT_EQ(vekGZipWrite(values, sizeof(int), 3, fp), 3);
        EXPECT_GE(vekGZipPuts("line one\n", fp), 0);
        EXPECT_EQ(vekGZipPutc('Z', fp), 'Z');
        EXPECT_EQ(vekGZipPrintf(fp, "%d-%s\n", 42, "end"), 7);
        EXPECT_EQ(vekGZipTell(fp), 12 + 9 + 1 + 7);
        EXPECT_EQ(vekGZipFlush(fp), 0);
        EXPECT_EQ(vekGZipClose(&fp), 0);
        EXPECT_EQ(fp, nullptr);

        const std::string raw = readFile(path);
        const bool has_gzip_magic = raw.size() > 2 && raw[0] == '\x1f' && raw[1] == '\x8b';
        EXPECT_EQ(has_gzip_magic, use_gzip);

        fp = vekGZipOpen(path.c_str(), "rb", use_gzip);
        ASSERT_NE(fp, nullptr);
        int back[3] = {0, 0, 0};
        EXPECT_EQ(vekGZipRead(back, sizeof(int), 3, fp), 3);
        EXPECT_EQ(std::memcmp(back, values, sizeof values), 0);
        char line[64];
        EXPECT_EQ(vekGZipGets(line, sizeof line, fp), line);
        EXPECT_STREQ(line, "line one\n");
        EXPECT_EQ(vekGZipGetc(fp), 'Z');
        EXPECT_EQ(vekGZipGets(line, sizeof line, fp), line);
        EXPECT_STREQ(line, "42-end\n");
        EXPECT_EQ(vekGZipGetc(fp), -1);
        EXPECT_NE(vekGZipEOF(fp), 0);
        EXPECT_EQ(vekGZipGets(line, sizeof line, fp), nullptr);

        // Seeking by offsets of the uncompressed data, in both modes.
        const long seek_ok = use_gzip ? 12 : 0;
        EXPECT_EQ(vekGZipSeek(fp, 12, SEEK_SET), seek_ok);
        EXPECT_EQ(vekGZipTell(fp), 12);
        EXPECT_EQ(vekGZipGetc(fp), 'l');
        EXPECT_EQ(vekGZipRewind(fp), 0);
        EXPECT_EQ(vekGZipRead(back, sizeof(int), 1, fp), 1);
        EXPECT_EQ(back[0], 7);
        EXPECT_EQ(vekGZipClose(&fp), 0);
    }
}

TEST(GZip, ShortGzipReadCountsAPartialElementAndSaysSo) {
    ScratchDir dir;
    struct Case {
        std::size_t stored;
        int64_t elements;
        std::string message;
    } cases[] = {
        {10, 3, "** vekGZipRead: read short by 2 bytes\n"}, // 2 of 4 bytes of the third element missing
        {8, 2, ""},                                         // a whole element missing: nothing printed
        {12, 3, ""},
        {0, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored);
        const std::string path = dir / "short.gz";
        writeThrough(path, true, std::string(c.stored, 'q'));
        vekGZipFile *fp = vekGZipOpen(path.c_str(), "rb", true);
        ASSERT_NE(fp, nullptr);
        char buf[12];
        int64_t got = -1;
        EXPECT_EQ(stderrOf([&] { got = vekGZipRead(buf, 4, 3, fp); }), c.message);
        EXPECT_EQ(got, c.elements);
        vekGZipClose(&fp);
    }
    // A plain stream counts whole elements only, as fread does.
    const std::string plain = dir / "short.raw";
    writeThrough(plain, false, std::string(10, 'q'));
    vekGZipFile *fp = vekGZipOpen(plain.c_str(), "rb", false);
    char buf[12];
    EXPECT_EQ(vekGZipRead(buf, 4, 3, fp), 2);
    // Zero-sized elements move nothing (and divide nothing by zero).
    EXPECT_EQ(vekGZipRead(buf, 0, 3, fp), 0);
    vekGZipClose(&fp);
}

TEST(GZip, NullHandleOperationsReturnZeroOrNull) {
    char buf[8] = {0};
    EXPECT_EQ(vekGZipRead(buf, 1, 4, nullptr), 0);
    EXPECT_EQ(vekGZipWrite(buf, 1, 4, nullptr), 0);
    EXPECT_EQ(vekGZipSeek(nullptr, 3, SEEK_SET), 0);
    EXPECT_EQ(vekGZipRewind(nullptr), 0);
    EXPECT_EQ(vekGZipTell(nullptr), 0);
    EXPECT_EQ(vekGZipPuts("x", nullptr), 0);
    EXPECT_EQ(vekGZipGets(buf, sizeof buf, nullptr), nullptr);
    EXPECT_EQ(vekGZipFlush(nullptr), 0);
    EXPECT_EQ(vekGZipEOF(nullptr), 0);
    EXPECT_EQ(vekGZipPutc('x', nullptr), 0);
    EXPECT_EQ(vekGZipGetc(nullptr), 0);
    EXPECT_EQ(vekGZipPrintf(nullptr, "%d", 1), 0);
    vekGZipFile *none = nullptr;
    EXPECT_EQ(vekGZipClose(&none), 0);
    EXPECT_EQ(vekGZipClose(nullptr), 0);
}

TEST(GZip, OpeningAMissingFileGivesNullInBothModes) {
    // The leak checker of the test build would flag a handle left behind.
    for (bool use_gzip : {true, false}) {
        EXPECT_EQ(vekGZipOpen("/nonexistent/vek/file.gz", "rb", use_gzip), nullptr);
    }
}

// Modes open the file as fopen and gzopen read them, on a file that holds "old": each case writes
// "new" when it opens (nothing when it must not), and gives what the file then holds (a gzip
// member is read back through a gzip handle), or null for a mode that is refused, the file left as
// it was. zlib takes the access letter from anywhere in the mode and refuses '+'.
TEST(GZip, ModesOpenTheFileAsFopenAndGzopenDo) {
    struct Case {
        bool use_gzip;
        const char *mode;
        const char *holds; // null: the open is refused
    };
    const Case cases[] = {
        {false, "wb", "new"},    {false, "ab", "oldnew"}, {false, "r+", "new"},  {false, "rb+", "new"},
        {false, "wx", nullptr},  {false, "9w", nullptr},  {false, "xw", nullptr}, {true, "wb", "new"},
        {true, "9w", "new"},     {true, "ab", "oldnew"},  {true, "wx", nullptr},  {true, "w+", nullptr},
        {true, "r+", nullptr},   {true, "9", nullptr},
    };
    ScratchDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.use_gzip ? "gzip " : "plain ") + c.mode);
        const std::string path = dir / "file";
        vek::test::writeFile(path, "old");
        vekGZipFile *fp = vekGZipOpen(path.c_str(), c.mode, c.use_gzip);
        if (c.holds == nullptr) {
            EXPECT_EQ(fp, nullptr);
            EXPECT_EQ(readFile(path), "old");
            continue;
        }
        ASSERT_NE(fp, nullptr);
        EXPECT_EQ(vekGZipWrite("new", 1, 3, fp), 3);
        EXPECT_EQ(vekGZipClose(&fp), 0);
        std::string holds = readFile(path);
        if (c.use_gzip) {
            const std::size_t kept = std::strcmp(c.mode, "ab") == 0 ? 3 : 0;
            EXPECT_EQ(holds.substr(0, kept), std::string("old").substr(0, kept));
            const std::string member = dir / "member.gz";
            vek::test::writeFile(member, holds.substr(kept));
            fp = vekGZipOpen(member.c_str(), "rb", true);
            ASSERT_NE(fp, nullptr);
            char back[8] = {};
            EXPECT_EQ(vekGZipRead(back, 1, sizeof back - 1, fp), 3);
            vekGZipClose(&fp);
            holds = holds.substr(0, kept) + back;
        }
        EXPECT_EQ(holds, c.holds);
    }
}

TEST(GZip, OpensOnADescriptor) {
    ScratchDir dir;
    for (bool use_gzip : {true, false}) {
        const std::string path = dir / "fd";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        vekGZipFile *fp = vekGZipDOpen(fd, "wb", use_gzip);
        ASSERT_NE(fp, nullptr);
        EXPECT_GE(vekGZipPuts("through fd", fp), 0);
        EXPECT_EQ(vekGZipClose(&fp), 0); // closes the descriptor too
        fp = vekGZipOpen(path.c_str(), "rb", use_gzip);
        char line[32];
        EXPECT_STREQ(vekGZipGets(line, sizeof line, fp), "through fd");
        vekGZipClose(&fp);
    }
}

TEST(GZip, FormattedGzipTextLongerThanZlibsOwnBufferIsWrittenWhole) {
    ScratchDir dir;
    const std::string path = dir / "long.gz";
    const std::string text(20000, 'w');
    vekGZipFile *fp = vekGZipOpen(path.c_str(), "wb", true);
    EXPECT_EQ(vekGZipPrintf(fp, "<%s>", text.c_str()), 20002);
    // A text that does not fit the formatting buffer is refused rather than cut.
    const std::string huge(1000002, 'h'); // room is strlen("%s") + 1000000, terminator included
    EXPECT_EQ(vekGZipPrintf(fp, "%s", huge.c_str()), 0);
    vekGZipClose(&fp);
    fp = vekGZipOpen(path.c_str(), "rb", true);
    std::vector<char> back(30000);
    EXPECT_EQ(vekGZipRead(back.data(), 1, back.size(), fp), 20002);
    EXPECT_EQ(std::string(back.data(), 20002), "<" + text + ">");
    vekGZipClose(&fp);
}

TEST(GZip, TransfersOverOneGibibyteGoInPiecesAndCountEveryElement) {
    ScratchDir dir;
    const std::string path = dir / "big.gz";
    const uint64_t count = (uint64_t{1} << 27) + 1; // 2^30 + 8 bytes of 8-byte elements
    // Zero pages that are only read stay shared: this costs little memory until it is read into.
    std::unique_ptr<uint64_t, vek::test::CFree> holder(static_cast<uint64_t *>(std::calloc(count, 8)));
    ASSERT_NE(holder, nullptr);
    uint64_t *data = holder.get();
    data[count - 1] = 0x1122334455667788ULL;
    vekGZipFile *fp = vekGZipOpen(path.c_str(), "wb1", true);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(vekGZipWrite(data, 8, count, fp), static_cast<int64_t>(count));
    EXPECT_EQ(vekGZipClose(&fp), 0);

    data[count - 1] = 0;
    fp = vekGZipOpen(path.c_str(), "rb", true);
    EXPECT_EQ(vekGZipRead(data, 8, count, fp), static_cast<int64_t>(count));
    EXPECT_EQ(data[count - 1], 0x1122334455667788ULL);
    EXPECT_EQ(vekGZipGetc(fp), -1);
    vekGZipClose(&fp);
}

} // namespace compression
