/*
 * Checks line reading, the empty-file test and binary writing on real files in a scratch
 * directory. Each test opens its own streams, and fatal errors are caught as text through fatalOf,
 * so a stream can still be closed after a failed call.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "core/file_helpers.hpp"
#include "vek_test.hpp"
#include "vekStream.h"

namespace streams {

using vek::test::fatalOf;
using vek::test::readFile;
using vek::test::ScratchDir;
using vek::test::take;
using vek::test::writeFile;

TEST(Stream, GetLineSplitsLinesKeepsEmptyOnesAndTheLastWithoutNewline) {
    ScratchDir dir;
    writeFile(dir / "f", "first\n\nthird\r\nlast");
    FILE *fp = std::fopen((dir / "f").c_str(), "r");
    ASSERT_NE(fp, nullptr);
    std::vector<std::string> lines;
    // Each line comes back as an allocated string that take turns into a std::string; null ends
    // the loop.
    while (char *line = vekGetLine(fp)) {
        lines.push_back(take(line));
    }
    // Only the newline is removed: the carriage return of "third\r" stays, and the unterminated
    // last line still counts.
    EXPECT_EQ(lines, (std::vector<std::string>{"first", "", "third\r", "last"}));
    EXPECT_EQ(vekGetLine(fp), nullptr) << "a stream at its end stays at its end";
    std::fclose(fp);
    EXPECT_EQ(vekGetLine(nullptr), nullptr);
}

TEST(Stream, GetLineReadFailureIsFatal) {
    ScratchDir dir;
    // A stream opened only for writing cannot be read: getline fails before any end of file.
    FILE *fp = std::fopen((dir / "w").c_str(), "w");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(fatalOf([&] { vekGetLine(fp); }), "vekGetLine: Error with getline command");
    std::fclose(fp);
}

TEST(Stream, ContentEmptyKeepsThePositionOfANonEmptyFile) {
    ScratchDir dir;
    writeFile(dir / "empty", "");
    writeFile(dir / "full", "abcdef");
    FILE *fp = std::fopen((dir / "empty").c_str(), "r");
    EXPECT_TRUE(vekIsFileContentEmpty(fp));
    std::fclose(fp);

    fp = std::fopen((dir / "full").c_str(), "r");
    ASSERT_EQ(std::fgetc(fp), 'a');
    ASSERT_EQ(std::fgetc(fp), 'b');
    EXPECT_FALSE(vekIsFileContentEmpty(fp));
    // Two characters were read, so the position must still be 2 after the check, and the next read
    // must give 'c'.
    EXPECT_EQ(std::ftell(fp), 2);
    EXPECT_EQ(std::fgetc(fp), 'c');
    std::fclose(fp);

    // Text still in the stream's buffer counts as content.
    fp = std::fopen((dir / "buffered").c_str(), "w+");
    std::fputs("x", fp);
    EXPECT_FALSE(vekIsFileContentEmpty(fp));
    std::fclose(fp);
}

TEST(Stream, WriteDataWritesEveryElementOrStops) {
    ScratchDir dir;
    const int values[] = {1, -2, 300000};
    FILE *fp = std::fopen((dir / "ints").c_str(), "wb");
    vekWriteDataInFile(fp, values, 3, sizeof(int));
    vekWriteDataInFile(fp, values, 3, 0); // nothing to write is not a short write
    std::fclose(fp);
    EXPECT_EQ(readFile(dir / "ints"), std::string(reinterpret_cast<const char *>(values), sizeof values));

    EXPECT_EQ(fatalOf([&] { vekWriteDataInFile(nullptr, values, 3, sizeof(int)); }), "vekWriteDataInFile: File is NULL");
    // /dev/full accepts the open but fails every write that reaches it.
    std::vector<char> big(1 << 20, 'x');
    FILE *full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    // The block of 1 MiB is far larger than the usual stdio buffer, so the write reaches the
    // device, and fails, during this call and not at fclose.
    EXPECT_EQ(fatalOf([&] { vekWriteDataInFile(full, big.data(), big.size(), 1); }),
              "vekWriteDataInFile: Cannot save all data elements: No space left on device");
    std::fclose(full);
}

} // namespace streams
