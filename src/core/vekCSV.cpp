#include "vekCSV.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/detail/csv.hpp"
#include "core/detail/fatal.hpp"
#include "core/detail/memory.hpp"
#include "core/detail/omp.hpp"
#include "core/detail/strings.hpp"
#include "vekDialog.h"
#include "vekFile.h"

using vek::detail::allocArray;
using vek::detail::copyIntoCell;
using vek::detail::copyString;
using vek::detail::CSVGuard;

namespace {

using FilePtr = vek::detail::FilePtr;

// Reads a stream line by line into one reused buffer; each line loses its trailing newline and is
// seen as a C string, as the library's line reader returns it.
class LineReader {
  public:
    explicit LineReader(std::FILE *fp) noexcept : fp_(fp) {}
    ~LineReader() { std::free(buf_); }
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    // The next line and its length, or null at the end of the stream.
    const char *next(std::size_t *len) {
        const ssize_t n = getline(&buf_, &cap_, fp_);
        if (n < 0) {
            if (std::ferror(fp_)) {
                vek::detail::fatal("vekGetLine", "Error with getline command");
            }
            return nullptr;
        }
        std::size_t l = std::strlen(buf_);
        if (l > 0 && buf_[l - 1] == '\n') {
            buf_[--l] = '\0';
        }
        *len = l;
        return buf_;
    }

  private:
    std::FILE *fp_;
    char *buf_ = nullptr;
    std::size_t cap_ = 0;
};

FilePtr openForReading(const char *path, const char *function) {
    std::FILE *fp = std::fopen(path, "r");
    if (fp == nullptr) {
        vekError("Cannot open file %s", function, path);
    }
    return FilePtr(fp);
}

// Number of cells of a line: every separator ends one. A NUL separator never occurs in a line.
long countPieces(const char *line, std::size_t len, char separator) {
    if (separator == '\0') return 1;
    return 1 + static_cast<long>(std::count(line, line + len, separator));
}

// Calls f(text, length) for each cell of the line, in order; empty cells included.
template <typename F>
void forEachPiece(const char *line, std::size_t len, char separator, F &&f) {
    const char *end = line + len;
    const char *p = line;
    while (true) {
        const char *q =
            separator == '\0' ? nullptr : static_cast<const char *>(std::memchr(p, separator, end - p));
        if (q == nullptr) {
            f(p, static_cast<std::size_t>(end - p));
            return;
        }
        f(p, static_cast<std::size_t>(q - p));
        p = q + 1;
    }
}

// Length of a cell once its trailing line feeds, and then its trailing carriage returns, are gone.
std::size_t trimmedLength(const char *p, std::size_t n) {
    while (n > 0 && p[n - 1] == '\n') n--;
    while (n > 0 && p[n - 1] == '\r') n--;
    return n;
}

// An exact-length copy of a piece. Plain malloc: a reader allocates one per cell, and zero-filling
// what is about to be overwritten shows in the time of a large read.
char *copyPiece(const char *p, std::size_t n, const char *function) {
    char *s = static_cast<char *>(std::malloc(n + 1));
    if (s == nullptr) {
        vek::detail::fatal(function, "Cannot allocate memory space");
    }
    std::memcpy(s, p, n);
    s[n] = '\0';
    return s;
}

// "^[a-zA-Z]+.*$", byte-wise: a header name begins with an ASCII letter. Written out rather than
// left to regexec so that the answer does not depend on the host process's locale.
bool beginsWithLetter(const char *p, std::size_t n) {
    return n > 0 && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "^[0-9]+(.[0-9]+)?$", byte-wise: digits, optionally followed by any one byte and more digits.
bool isPlainNumber(const char *p, std::size_t n) {
    std::size_t i = 0;
    while (i < n && isDigit(p[i])) i++;
    if (i == 0) return false;
    if (i == n) return true;
    if (n - i < 2) return false;
    return std::all_of(p + i + 1, p + n, isDigit);
}

// The first line is a header when every cell of it begins with a letter and the second line, which
// must exist, has at least one plain number. Cells are trimmed of their line ends first, so that a
// CRLF file is judged as its LF twin is.
bool hasCSVHeader(const char *path, char separator) {
    FilePtr fp = openForReading(path, "_vekHasCSVHeader");
    LineReader reader(fp.get());
    std::size_t len = 0;
    const char *line = reader.next(&len);
    if (line == nullptr) return false;
    bool all_names = true;
    forEachPiece(line, len, separator, [&](const char *p, std::size_t n) {
        all_names = all_names && beginsWithLetter(p, trimmedLength(p, n));
    });
    if (!all_names) return false;
    line = reader.next(&len);
    if (line == nullptr) return false;
    bool number = false;
    forEachPiece(line, len, separator, [&](const char *p, std::size_t n) {
        number = number || isPlainNumber(p, trimmedLength(p, n));
    });
    return number;
}

// Splits one line into a new array of ncols trimmed cell copies; the line has ncols cells.
void fillCells(char **cells, const char *line, std::size_t len, char separator) {
    long c = 0;
    forEachPiece(line, len, separator, [&](const char *p, std::size_t n) {
        cells[c++] = copyPiece(p, trimmedLength(p, n), "vekReadCSV");
    });
}

// Appends a row of ncols null cells to a table under construction, growing its row array
// geometrically; *capacity is the number of row slots allocated.
char **appendRow(vekCSV *csv, std::size_t *capacity) {
    const std::size_t rows = static_cast<std::size_t>(csv->nrows);
    if (rows == *capacity) {
        const std::size_t grown = *capacity == 0 ? 64 : *capacity * 2;
        void *p = std::realloc(csv->data, grown * sizeof(char **));
        if (p == nullptr) {
            vek::detail::fatal("vekReadCSV", "Cannot allocate memory space");
        }
        csv->data = static_cast<char ***>(p);
        *capacity = grown;
    }
    char **row = allocArray<char *>(static_cast<std::size_t>(csv->ncols), "vekReadCSV");
    csv->data[csv->nrows++] = row;
    return row;
}

void writeLine(std::FILE *fp, char *const *cells, long ncols, char separator) {
    for (long c = 0; c < ncols; c++) {
        if (c > 0) std::fputc(separator, fp);
        std::fputs(cells[c], fp);
    }
    std::fputc('\n', fp);
}

void printLine(char *const *cells, long ncols) {
    for (long c = 0; c < ncols; c++) {
        std::printf(c > 0 ? ",%s" : "%s", cells[c]);
    }
    std::printf("\n");
}

char **copyHeader(const vekCSV *csv, const char *function) {
    const long ncols = csv->ncols;
    char **header = allocArray<char *>(static_cast<std::size_t>(std::max(ncols, 0L)), function);
#pragma omp parallel for schedule(static) if (ncols >= vek::detail::kParallelThreshold)
    for (long c = 0; c < ncols; c++) {
        header[c] = copyString(csv->header[c], function);
    }
    return header;
}

// Copies the cells of every row of src into rows [first, first + src->nrows) of dst.
void copyRows(vekCSV *dst, long first, const vekCSV *src, const char *function) {
    const long nrows = src->nrows, ncols = src->ncols;
#pragma omp parallel for schedule(static) if (nrows * ncols >= vek::detail::kParallelThreshold)
    for (long r = 0; r < nrows; r++) {
        for (long c = 0; c < ncols; c++) {
            dst->data[first + r][c] = copyIntoCell(src->data[r][c], function);
        }
    }
}

} // namespace

extern "C" {

vekCSV *vekCreateCSV(long nrows, long ncols) {
    CSVGuard csv(vek::detail::createCSVWithoutCells(nrows, ncols, "vekCreateCSV"));
    for (long r = 0; r < nrows; r++) {
        for (long c = 0; c < ncols; c++) {
            csv.get()->data[r][c] = allocArray<char>(vek::detail::kCSVCellSize, "vekCreateCSV");
        }
    }
    return csv.release();
}

void vekDestroyCSV(vekCSV **csv) {
    if (csv == nullptr || *csv == nullptr) return;
    vekCSV *t = *csv;
    if (t->header != nullptr) {
        for (long c = 0; c < t->ncols; c++) std::free(t->header[c]);
        std::free(t->header);
    }
    if (t->data != nullptr) {
        for (long r = 0; r < t->nrows; r++) {
            if (t->data[r] == nullptr) continue;
            for (long c = 0; c < t->ncols; c++) std::free(t->data[r][c]);
            std::free(t->data[r]);
        }
        std::free(t->data);
    }
    std::free(t);
    *csv = nullptr;
}

vekCSV *vekReadCSV(const char *csv_pathname, char separator) {
    if (!vekFileExists(csv_pathname)) {
        vekError("The CSV file pathname \"%s\" does not exists!", "vekReadCSV", csv_pathname);
    }
    const bool header = hasCSVHeader(csv_pathname, separator);

    // One pass checks the shape and fills the table: a ragged line stops the read wherever it is.
    FilePtr fp = openForReading(csv_pathname, "_vekCountNumOfRowsAndColsFromCSVFile");
    LineReader reader(fp.get());
    CSVGuard csv(allocArray<vekCSV>(1, "vekReadCSV"));
    vekCSV *t = csv.get();
    std::size_t capacity = 0;
    std::size_t len = 0;
    const char *line = reader.next(&len);
    if (line != nullptr) {
        t->ncols = countPieces(line, len, separator);
        if (header) {
            t->header = allocArray<char *>(static_cast<std::size_t>(t->ncols), "vekReadCSV");
            fillCells(t->header, line, len, separator);
        } else {
            fillCells(appendRow(t, &capacity), line, len, separator);
        }
        while ((line = reader.next(&len)) != nullptr) {
            const long n = countPieces(line, len, separator);
            if (n != t->ncols) {
                vekError("Number of Columns is different in the lines: %d - %d",
                         "_vekCountNumOfRowsAndColsFromCSVFile", static_cast<int>(t->ncols), static_cast<int>(n));
            }
            fillCells(appendRow(t, &capacity), line, len, separator);
        }
    }
    if (t->data == nullptr) {
        t->data = allocArray<char **>(0, "vekReadCSV");
    }
    return csv.release();
}

void vekWriteCSV(const vekCSV *csv, const char *filename, char separator) {
    if (csv == nullptr) return;
    // Checked before the file is opened: a refused separator must not truncate an existing file.
    if (separator != ',' && separator != ';') {
        vekError("The CSV items may only be separated with ',' or ';'. Please prefer the former whenever possible.",
                 "vekWriteCSV");
    }
    FilePtr fp(std::fopen(filename, "w"));
    if (fp == nullptr) {
        vekError("Unable to open file %s for writing!", "vekWriteCSV", filename);
    }
    if (csv->header != nullptr) {
        writeLine(fp.get(), csv->header, csv->ncols, separator);
    }
    for (long r = 0; r < csv->nrows; r++) {
        writeLine(fp.get(), csv->data[r], csv->ncols, separator);
    }
    // A full disk shows up at the latest when the buffer is flushed by fclose.
    const bool failed = std::ferror(fp.get()) != 0;
    if (std::fclose(fp.release()) != 0 || failed) {
        vekError("Cannot write file %s", "vekWriteCSV", filename);
    }
}

void vekPrintCSV(const vekCSV *csv) {
    if (csv == nullptr) return;
    std::printf("nrows: %lu, ncols: %lu\n", static_cast<unsigned long>(csv->nrows),
                static_cast<unsigned long>(csv->ncols));
    if (csv->header != nullptr) {
        printLine(csv->header, csv->ncols);
    }
    for (long r = 0; r < csv->nrows; r++) {
        printLine(csv->data[r], csv->ncols);
    }
    std::printf("\n");
}

vekCSV *vekCopyCSV(const vekCSV *csv) {
    if (csv == nullptr) return nullptr;
    CSVGuard copy(vek::detail::createCSVWithoutCells(csv->nrows, csv->ncols, "vekCopyCSV"));
    if (csv->header != nullptr) {
        copy.get()->header = copyHeader(csv, "vekCopyCSV");
    }
    copyRows(copy.get(), 0, csv, "vekCopyCSV");
    return copy.release();
}

vekCSV *vekMergeCSVs(const vekCSV *csv1, const vekCSV *csv2) {
    if (csv1->ncols != csv2->ncols) {
        vekError("CSV files with different number of columns: %d != %d", "vekMergeCSVs",
                 static_cast<int>(csv1->ncols), static_cast<int>(csv2->ncols));
    }
    const long nrows = csv1->nrows + csv2->nrows;
    CSVGuard merged(vek::detail::createCSVWithoutCells(nrows, csv1->ncols, "vekMergeCSVs"));
    if (csv1->header != nullptr) {
        merged.get()->header = copyHeader(csv1, "vekMergeCSVs");
    }
    copyRows(merged.get(), 0, csv1, "vekMergeCSVs");
    copyRows(merged.get(), csv1->nrows, csv2, "vekMergeCSVs");
    return merged.release();
}

void vekSetCSVHeader(vekCSV *csv, const char *csv_header) {
    const std::size_t len = std::strlen(csv_header);
    const long n = countPieces(csv_header, len, ',');
    if (n != csv->ncols) {
        vekError("Number of column names is != the number of column in CSV: %d != %d", "vekSetCSVHeader",
                 static_cast<int>(n), static_cast<int>(csv->ncols));
    }
    if (csv->header == nullptr) {
        csv->header = allocArray<char *>(static_cast<std::size_t>(n), "vekSetCSVHeader");
    }
    // Each name gets a buffer of its own length: a longer name never runs past the old one's end.
    long c = 0;
    forEachPiece(csv_header, len, ',', [&](const char *p, std::size_t k) {
        char *name = copyPiece(p, k, "vekSetCSVHeader");
        std::free(csv->header[c]);
        csv->header[c++] = name;
    });
}

} // extern "C"
