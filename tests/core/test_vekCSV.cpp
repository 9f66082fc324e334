#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "vekCSV.h"
#include "core/file_helpers.hpp"
#include "vek_test.hpp"

namespace csv_files {

using vek::test::fatalOf;
using vek::test::stdoutOf;

namespace {

using Rows = std::vector<std::vector<std::string>>;

using CSVTest = vek::test::FileTest;

std::vector<std::string> headerOf(const vekCSV *csv) {
    if (csv->header == nullptr) return {};
    return std::vector<std::string>(csv->header, csv->header + csv->ncols);
}

Rows rowsOf(const vekCSV *csv) {
    Rows rows;
    for (long r = 0; r < csv->nrows; r++) {
        rows.emplace_back(csv->data[r], csv->data[r] + csv->ncols);
    }
    return rows;
}

// A table built from hand-written rows, through the public constructor.
vekCSV *tableOf(const Rows &rows, const std::vector<std::string> &header = {}) {
    const long ncols = rows.empty() ? static_cast<long>(header.size()) : static_cast<long>(rows[0].size());
    vekCSV *csv = vekCreateCSV(static_cast<long>(rows.size()), ncols);
    for (std::size_t r = 0; r < rows.size(); r++) {
        for (std::size_t c = 0; c < rows[r].size(); c++) std::strcpy(csv->data[r][c], rows[r][c].c_str());
    }
    if (!header.empty()) {
        std::string joined;
        for (std::size_t c = 0; c < header.size(); c++) joined += (c ? "," : "") + header[c];
        vekSetCSVHeader(csv, joined.c_str());
    }
    return csv;
}

} // namespace

// The header heuristic: every cell of line 1 begins with a letter and some cell of line 2 is
// "digits" or "digits, any one character, digits".
TEST_F(CSVTest, HeaderDetection) {
    struct Case {
        const char *content;
        char sep;
        std::vector<std::string> header; // empty: no header
        Rows rows;
    } cases[] = {
        {"name,age\nbob,42\n", ',', {"name", "age"}, {{"bob", "42"}}},
        {"name,age\nbob,x\n", ',', {}, {{"name", "age"}, {"bob", "x"}}},
        {"name,age\n", ',', {}, {{"name", "age"}}}, // nothing confirms it
        {"name,age", ',', {}, {{"name", "age"}}},
        {"name,age\nbob,-3\n", ',', {}, {{"name", "age"}, {"bob", "-3"}}},
        {"name,age\nbob,1e+5\n", ',', {}, {{"name", "age"}, {"bob", "1e+5"}}},
        {"name,age\nbob,3.5\n", ',', {"name", "age"}, {{"bob", "3.5"}}},
        {"name,age\nbob,3a5\n", ',', {"name", "age"}, {{"bob", "3a5"}}},
        // "1e5" has the shape digit, one character, digit, exactly as "3a5" does.
        {"name,age\nbob,1e5\n", ',', {"name", "age"}, {{"bob", "1e5"}}},
        {"name,age\nbob,3.\n", ',', {}, {{"name", "age"}, {"bob", "3."}}},
        {"name,age\nbob,3.5.1\n", ',', {}, {{"name", "age"}, {"bob", "3.5.1"}}},
        {"name,age\n7,bob\n", ',', {"name", "age"}, {{"7", "bob"}}}, // any cell of line 2
        {"name,2nd\nbob,42\n", ',', {}, {{"name", "2nd"}, {"bob", "42"}}},
        {"name,\nbob,42\n", ',', {}, {{"name", ""}, {"bob", "42"}}}, // an empty name
        {"name;age\nbob;42\n", ';', {"name", "age"}, {{"bob", "42"}}},
        {"name\tage\nbob\t42\n", '\t', {"name", "age"}, {{"bob", "42"}}},
        // CRLF: the carriage return neither hides the number nor stays in a cell.
        {"name,age\r\nbob,42\r\n", ',', {"name", "age"}, {{"bob", "42"}}},
        {"", ',', {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content);
        vekCSV *csv = vekReadCSV(write("t.csv", c.content).c_str(), c.sep);
        EXPECT_EQ(headerOf(csv), c.header);
        EXPECT_EQ(rowsOf(csv), c.rows);
        EXPECT_EQ(csv->nrows, static_cast<long>(c.rows.size()));
        vekDestroyCSV(&csv);
        EXPECT_EQ(csv, nullptr);
    }
}

TEST_F(CSVTest, ReadsCellsAsWritten) {
    const std::string long_cell(10000, 'q'); // longer than any fixed cell
    struct Case {
        std::string content;
        Rows rows;
    } cases[] = {
        {"1,2,3\r\n4,5,6\r\n7,8,9", {{"1", "2", "3"}, {"4", "5", "6"}, {"7", "8", "9"}}},
        {"a\r\r,b\r,c\r\n", {{"a", "b", "c"}}}, // trailing carriage returns go from every cell
        {"a\rb,c\r\r\n", {{"a\rb", "c"}}},
        {",,\n,x,\n", {{"", "", ""}, {"", "x", ""}}},
        {"\n", {{""}}}, // an empty line is one empty cell
        {" 1 , 2\n", {{" 1 ", " 2"}}},
        {"1," + long_cell + "\n2,z\n", {{"1", long_cell}, {"2", "z"}}},
        {"x\"y,\"q,r\"\n", {{"x\"y", "\"q", "r\""}}}, // no quoting: a separator always ends a cell
        // A line is read as a C string: it ends at a NUL byte, whatever follows on it.
        {std::string("1,b\0,c\n3,4\n", 11), {{"1", "b"}, {"3", "4"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content.substr(0, 40));
        vekCSV *csv = vekReadCSV(write("t.csv", c.content).c_str(), ',');
        EXPECT_EQ(csv->header, nullptr);
        EXPECT_EQ(csv->ncols, static_cast<long>(c.rows[0].size()));
        EXPECT_EQ(rowsOf(csv), c.rows);
        vekDestroyCSV(&csv);
    }
}

TEST_F(CSVTest, ReadErrors) {
    const std::string ragged = write("ragged.csv", "a,b\n1,2\n1,2,3\n4,5\n");
    EXPECT_EQ(fatalOf([&] { vekReadCSV(ragged.c_str(), ','); }),
              "_vekCountNumOfRowsAndColsFromCSVFile: Number of Columns is different in the lines: 2 - 3");
    const std::string blank_tail = write("blank.csv", "name,age\nbob,42\n\n");
    EXPECT_EQ(fatalOf([&] { vekReadCSV(blank_tail.c_str(), ','); }),
              "_vekCountNumOfRowsAndColsFromCSVFile: Number of Columns is different in the lines: 2 - 1");
    for (const std::string &missing : {path("nope.csv"), dir}) {
        EXPECT_EQ(fatalOf([&] { vekReadCSV(missing.c_str(), ','); }),
                  "vekReadCSV: The CSV file pathname \"" + missing + "\" does not exists!");
    }
    EXPECT_EXIT(vekReadCSV(ragged.c_str(), ','), testing::ExitedWithCode(255), "Number of Columns is different");
}

TEST_F(CSVTest, WriteReadRoundTrip) {
    const Rows rows = {{"bob", "42", ""}, {"ann", "7", "x y"}, {"", "", "z"}};
    for (char sep : {',', ';'}) {
        for (bool with_header : {false, true}) {
            SCOPED_TRACE(std::string(1, sep) + (with_header ? " header" : " plain"));
            vekCSV *csv = with_header ? tableOf(rows, {"name", "age", "note"}) : tableOf(rows);
            const std::string p = path("rt.csv");
            vekWriteCSV(csv, p.c_str(), sep);
            const std::string s(1, sep);
            const std::string body = "bob" + s + "42" + s + "\nann" + s + "7" + s + "x y\n" + s + s + "z\n";
            EXPECT_EQ(slurp(p), (with_header ? "name" + s + "age" + s + "note\n" : "") + body);
            vekCSV *back = vekReadCSV(p.c_str(), sep);
            EXPECT_EQ(headerOf(back), headerOf(csv));
            EXPECT_EQ(rowsOf(back), rows);
            vekDestroyCSV(&back);
            vekDestroyCSV(&csv);
        }
    }
}

TEST_F(CSVTest, WriteErrors) {
    vekCSV *csv = tableOf({{"1", "2"}});
    const std::string tab = path("tab.csv");
    EXPECT_EQ(fatalOf([&] { vekWriteCSV(csv, tab.c_str(), '\t'); }),
              "vekWriteCSV: The CSV items may only be separated with ',' or ';'. Please prefer the former whenever "
              "possible.");
    EXPECT_FALSE(std::filesystem::exists(tab)) << "a refused separator creates no file";
    // Nor does it truncate one that is there.
    const std::string kept = write("kept.csv", "a,b\n1,2\n");
    EXPECT_NE(fatalOf([&] { vekWriteCSV(csv, kept.c_str(), '|'); }), "");
    EXPECT_EQ(slurp(kept), "a,b\n1,2\n");

    const std::string none = path("none.csv");
    vekWriteCSV(nullptr, none.c_str(), ',');
    EXPECT_FALSE(std::filesystem::exists(none));

    // Tests run as root: unopenable paths come from missing folders or a file used as a folder.
    const std::string regular = write("plain.txt", "x");
    for (const auto &[bad, why] : {std::pair{path("missing/dir/t.csv"), "No such file or directory"},
                                   std::pair{regular + "/t.csv", "Not a directory"}}) {
        EXPECT_EQ(fatalOf([&] { vekWriteCSV(csv, bad.c_str(), ','); }),
                  "vekWriteCSV: Unable to open file " + bad + " for writing!: " + why);
    }
    EXPECT_EQ(fatalOf([&] { vekWriteCSV(csv, "/dev/full", ','); }),
              "vekWriteCSV: Cannot write file /dev/full: No space left on device");
    EXPECT_EXIT(vekWriteCSV(csv, path("missing/t.csv").c_str(), ','), testing::ExitedWithCode(255),
                "Unable to open file .* for writing!");
    vekDestroyCSV(&csv);
}

TEST_F(CSVTest, Print) {
    vekCSV *csv = tableOf({{"bob", "42"}, {"ann", ""}}, {"name", "age"});
    EXPECT_EQ(stdoutOf([&] { vekPrintCSV(csv); }), "nrows: 2, ncols: 2\nname,age\nbob,42\nann,\n\n");
    vekDestroyCSV(&csv);
    csv = tableOf({{"1"}});
    EXPECT_EQ(stdoutOf([&] { vekPrintCSV(csv); }), "nrows: 1, ncols: 1\n1\n\n");
    vekDestroyCSV(&csv);
    EXPECT_EQ(stdoutOf([] { vekPrintCSV(nullptr); }), "");
}

TEST(CSV, CreateGivesWritableCells) {
    vekCSV *csv = vekCreateCSV(3, 2);
    ASSERT_EQ(csv->nrows, 3);
    ASSERT_EQ(csv->ncols, 2);
    EXPECT_EQ(csv->header, nullptr);
    const std::string full(4095, 'w');
    for (long r = 0; r < 3; r++) {
        for (long c = 0; c < 2; c++) {
            EXPECT_STREQ(csv->data[r][c], "");
            std::strcpy(csv->data[r][c], full.c_str()); // the sanitizer catches a short cell
        }
    }
    vekDestroyCSV(&csv);
    vekDestroyCSV(&csv);
    vekDestroyCSV(nullptr);
}

// A table whose cells would pass the machine's memory is refused before anything is made for it
// (4096 bytes a cell: 40 TB here).
TEST(CSV, CreateRefusesATablePastTheMemory) {
    for (const auto &[nrows, ncols] : {std::pair{1000000L, 10000L}, std::pair{1L << 40, 1L << 20}}) {
        const std::string refused = vek::test::fatalOf([&] {
            vekCSV *csv = vekCreateCSV(nrows, ncols);
            vekDestroyCSV(&csv);
        });
        EXPECT_EQ(refused.rfind("vekCreateCSV: The table needs ", 0), 0u) << refused;
        EXPECT_NE(refused.find("bytes of memory of this machine"), std::string::npos) << refused;
    }
}

TEST_F(CSVTest, CopyIsDeepWithFullCells) {
    const std::string long_cell(6000, 'L');
    // A cell longer than 4095 characters, as a reader hands out.
    vekCSV *csv = vekReadCSV(write("t.csv", "a,b\nc," + long_cell + "\n").c_str(), ',');
    vekSetCSVHeader(csv, "h1,h2");
    vekCSV *copy = vekCopyCSV(csv);
    EXPECT_EQ(headerOf(copy), (std::vector<std::string>{"h1", "h2"}));
    EXPECT_EQ(rowsOf(copy), (Rows{{"a", "b"}, {"c", long_cell}}));
    EXPECT_NE(copy->header, csv->header);
    EXPECT_NE(copy->data[0][0], csv->data[0][0]);
    // Copied cells keep the 4096-byte room of created ones: callers write into them.
    const std::string full(4095, 'w');
    std::strcpy(copy->data[0][0], full.c_str());
    EXPECT_STREQ(csv->data[0][0], "a");
    vekDestroyCSV(&copy);
    vekDestroyCSV(&csv);
    EXPECT_EQ(vekCopyCSV(nullptr), nullptr);

    // Large enough to run in parallel: the copy equals its source cell for cell.
    vekCSV *big = vekCreateCSV(20000, 3);
    for (long r = 0; r < big->nrows; r++) {
        for (long c = 0; c < 3; c++) std::snprintf(big->data[r][c], 4096, "%ld:%ld", r, c);
    }
    vekCSV *big_copy = vekCopyCSV(big);
    EXPECT_EQ(rowsOf(big_copy), rowsOf(big));
    vekDestroyCSV(&big_copy);
    vekDestroyCSV(&big);
}

TEST(CSV, MergeRules) {
    vekCSV *with = tableOf({{"1", "2"}}, {"a", "b"});
    vekCSV *without = tableOf({{"3", "4"}, {"5", "6"}});
    vekCSV *m = vekMergeCSVs(with, without);
    EXPECT_EQ(headerOf(m), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(rowsOf(m), (Rows{{"1", "2"}, {"3", "4"}, {"5", "6"}}));
    vekDestroyCSV(&m);

    m = vekMergeCSVs(without, with);
    EXPECT_EQ(m->header, nullptr) << "the second table's header is not used";
    EXPECT_EQ(rowsOf(m), (Rows{{"3", "4"}, {"5", "6"}, {"1", "2"}}));
    const std::string full(4095, 'w');
    std::strcpy(m->data[2][1], full.c_str());
    vekDestroyCSV(&m);

    vekCSV *three = tableOf({{"1", "2", "3"}});
    EXPECT_EQ(fatalOf([&] { vekMergeCSVs(with, three); }),
              "vekMergeCSVs: CSV files with different number of columns: 2 != 3");
    vekDestroyCSV(&three);
    vekDestroyCSV(&with);
    vekDestroyCSV(&without);
}

TEST(CSV, SetHeader) {
    vekCSV *csv = tableOf({{"1", "2"}});
    EXPECT_EQ(fatalOf([&] { vekSetCSVHeader(csv, "a;b"); }),
              "vekSetCSVHeader: Number of column names is != the number of column in CSV: 1 != 2");
    EXPECT_EQ(fatalOf([&] { vekSetCSVHeader(csv, "a,b,c"); }),
              "vekSetCSVHeader: Number of column names is != the number of column in CSV: 3 != 2");
    EXPECT_EQ(csv->header, nullptr);
    vekSetCSVHeader(csv, "a,");
    EXPECT_EQ(headerOf(csv), (std::vector<std::string>{"a", ""}));
    // Longer names than before replace the old ones without running past them.
    const std::string wide(5000, 'n');
    vekSetCSVHeader(csv, ("first_name_that_is_longer," + wide).c_str());
    EXPECT_EQ(headerOf(csv), (std::vector<std::string>{"first_name_that_is_longer", wide}));
    vekDestroyCSV(&csv);
}

// Tables read from files hold their cells and names in place of the file's text: cells are
// rewritten where they lie, names replaced, and everything released by the destroy function.
TEST_F(CSVTest, ReadTablesAreEditedInPlace) {
    vekCSV *csv = vekReadCSV(write("t.csv", "name,age\nbob,42\nann,7\n").c_str(), ',');
    ASSERT_NE(csv->header, nullptr);
    csv->data[1][0][0] = 'd';
    vekSetCSVHeader(csv, "who,years");
    EXPECT_EQ(headerOf(csv), (std::vector<std::string>{"who", "years"}));
    EXPECT_EQ(rowsOf(csv), (Rows{{"bob", "42"}, {"dnn", "7"}}));
    vekCSV *copy = vekCopyCSV(csv);
    EXPECT_EQ(rowsOf(copy), rowsOf(csv));
    vekDestroyCSV(&copy);
    vekDestroyCSV(&csv);
    // Tables without rows or columns, and a zero-filled record.
    vekCSV *empty = vekCreateCSV(3, 0);
    EXPECT_EQ(rowsOf(empty), (Rows{{}, {}, {}}));
    vekDestroyCSV(&empty);
    empty = vekCreateCSV(0, 4);
    vekSetCSVHeader(empty, "a,b,c,d");
    vekDestroyCSV(&empty);
    auto *zeroed = static_cast<vekCSV *>(std::calloc(1, sizeof(vekCSV)));
    vekDestroyCSV(&zeroed);
    EXPECT_EQ(zeroed, nullptr);
}

} // namespace csv_files
